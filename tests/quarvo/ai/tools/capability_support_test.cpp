// The provider envelopes of tool declarations.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/ai/tools/capability_support.hpp"

namespace quarvo::ai::tools {
namespace {

using nlohmann::ordered_json;

const ordered_json STRICT = ordered_json::parse(
    R"({"name":"a","description":"A","parameters":{"type":"object","properties":{"p":{"type":"string","description":"P"}}},"strict":true})");
const ordered_json LOOSE = ordered_json::parse(R"({"name":"b","description":"B","parameters":{"type":"object"}})");

TEST(Shims, WrapEachDeclarationInOrder) {
  const ordered_json decls = ordered_json::array({STRICT, LOOSE});
  EXPECT_EQ(generic_shim(decls).dump(), R"([{"type":"function","function":)" + STRICT.dump() +
                                            R"(},{"type":"function","function":)" + LOOSE.dump() + "}]");
  EXPECT_EQ(
      openai_shim(decls).dump(),
      R"([{"type":"function","name":"a","description":"A","parameters":{"type":"object","properties":{"p":{"type":"string","description":"P"}}},"strict":true},{"type":"function","name":"b","description":"B","parameters":{"type":"object"}}])");
  EXPECT_EQ(generic_shim(ordered_json::array()), ordered_json::array());
  EXPECT_EQ(openai_shim(ordered_json::array()), ordered_json::array());
}

TEST(Shims, ResultsShareNothingWithTheDeclarations) {
  ordered_json decls = ordered_json::array({STRICT});
  ordered_json nested = generic_shim(decls);
  ordered_json flat = openai_shim(decls);
  nested[0]["function"]["parameters"]["properties"]["p"]["description"] = "changed";
  flat[0]["parameters"]["properties"]["p"]["description"] = "changed";
  EXPECT_EQ(decls[0], STRICT);
  decls[0]["description"] = "changed";
  EXPECT_EQ(generic_shim(ordered_json::array({STRICT}))[0]["function"], STRICT);
  EXPECT_EQ(openai_shim(ordered_json::array({STRICT}))[0]["description"], "A");
}

TEST(Shims, OwnTypeKeyAndElementsThatAreNotMaps) {
  const ordered_json typed = ordered_json::parse(R"({"name":"c","type":"custom"})");
  EXPECT_EQ(openai_shim(ordered_json::array({typed})).dump(), R"([{"type":"custom","name":"c"}])");
  EXPECT_THROW(openai_shim(ordered_json::array({nullptr})), std::invalid_argument);
  EXPECT_THROW(openai_shim(ordered_json::array({STRICT, 3})), std::invalid_argument);
  EXPECT_EQ(generic_shim(ordered_json::array({nullptr})).dump(), R"([{"type":"function","function":null}])");
}

}  // namespace
}  // namespace quarvo::ai::tools

// ---------------------------------------------------------------------------
// Shell commands

namespace quarvo::ai::tools {
namespace {

struct SplitCase {
  std::string command;
  std::vector<std::vector<std::string>> parts;
  std::vector<bool> substitution;
};

TEST(SplitCommandParts, QuotingSeparatorsAndSubstitutionMarks) {
  const std::vector<SplitCase> cases = {
      {"ls -la | grep x && git status", {{"ls", "-la"}, {"grep", "x"}, {"git", "status"}}, {false, false, false}},
      {"ls\ngit status", {{"ls"}, {"git", "status"}}, {false, false}},
      {"pytest;make clean", {{"pytest"}, {"make", "clean"}}, {false, false}},
      {"grep ';' src/main.c", {{"grep"}, {"src/main.c"}}, {false, false}},
      {"echo a&&&b", {{"echo", "a"}, {"b"}}, {false, false}},
      {R"(echo "a \"b\" \$x \n" 'c\d' e\ f "" #g (h) <i>)",
       {{"echo", R"(a "b" \$x \n)", R"(c\d)", "e f", "", "#g", "(h)", "<i>"}},
       {false}},
      {"echo a\\;b", {{"echo", "a;b"}}, {false}},
      {"ls $(whoami)", {{"ls", "$(whoami)"}}, {true}},
      {"ls `id`; ls '$(x)' '`y`'", {{"ls", "`id`"}, {"ls", "$(x)", "`y`"}}, {true, false}},
      {R"-(echo "$(x)" "\`y\`"; echo \$\(z\); echo \`w)-",
       {{"echo", "$(x)", "\\`y\\`"}, {"echo", "$(z)"}, {"echo", "`w"}},
       {true, false, false}},
      {"echo $'a'; diff <(ls) x; echo \"$'b'\" '<(c)'",
       {{"echo", "$a"}, {"diff", "<(ls)", "x"}, {"echo", "$'b'", "<(c)"}},
       {true, true, false}},
      {"; && ||", {}, {}},
  };
  for (const SplitCase& c : cases) {
    std::vector<ShellPart> parts = split_command_parts(c.command);
    std::vector<std::vector<std::string>> words;
    std::vector<bool> marks;
    for (const ShellPart& part : parts) {
      words.emplace_back();
      for (const ShellWord& word : part.words) words.back().push_back(word.text);
      marks.push_back(part.substitution);
    }
    EXPECT_EQ(words, c.parts) << c.command;
    EXPECT_EQ(marks, c.substitution) << c.command;
  }
  for (const char* bad : {"echo 'a", "echo \"a", "echo a\\"}) {
    EXPECT_THROW(split_command_parts(bad), CommandSplitError) << bad;
    EXPECT_THROW(split_shell_words(bad), CommandSplitError) << bad;
  }
  EXPECT_EQ(split_shell_words("a;b | \"c d\"\ne"), (std::vector<std::string>{"a;b", "|", "c d", "e"}));
  EXPECT_EQ(split_shell_words("\"\""), (std::vector<std::string>{""}));
}

TEST(SplitCommandParts, WordsThatTheShellWouldStillExpand) {
  std::vector<ShellWord> words = split_command_parts(R"(a $HOME "${x}" '$y' \$z "$" *.c '*' \?)").front().words;
  std::vector<std::pair<bool, bool>> flags;
  for (const ShellWord& w : words) flags.emplace_back(w.expands, w.globs);
  EXPECT_EQ(flags, (std::vector<std::pair<bool, bool>>{{false, false},
                                                       {true, false},
                                                       {true, false},
                                                       {false, false},
                                                       {false, false},
                                                       {false, false},
                                                       {false, true},
                                                       {false, false},
                                                       {false, false}}));
}

const std::string REDIRECT =
    "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') are not allowed.";
const std::string FIND = "BLOCKED: The '-exec' and '-execdir' options are not allowed for the 'find' command.";
const std::string SED = "BLOCKED: The '-i' (in-place) option is not allowed for the 'sed' command.";
std::string refused(const std::string& word) { return "BLOCKED: Command `" + word + "` is not authorised."; }

const ordered_json CONFIG = ordered_json::parse(R"({
  "linting": {"enabled": false, "check": " ruff check . ", "fix": "ruff check --fix > out"},
  "testing": {"command": "pytest"},
  "building": {"command": "make build"}})");

// (command, message or empty for admitted)
using Decision = std::pair<std::string, std::string>;

void expect_decisions(const std::vector<Decision>& table, const ordered_json& config,
                      const std::optional<std::filesystem::path>& root = std::nullopt) {
  for (const auto& [command, message] : table) {
    CommandCheck check = is_command_blocked(command, config, root);
    if (message.empty()) {
      EXPECT_EQ(check, CommandCheck{}) << command << " -> " << check.message.value_or("");
    } else {
      EXPECT_EQ(check, (CommandCheck{true, message})) << command;
    }
  }
}

TEST(IsCommandBlocked, DecisionsOfTheCheckInOrder) {
  expect_decisions(
      {
          {"", ""},
          {" \t\n ", ""},
          {";", ""},
          {"&& ||", ""},
          {"echo 'a>b'", REDIRECT},
          {"ls 2>&1", REDIRECT},
          {"cat < notes.txt", ""},
          {"ruff check .", ""},
          {"ruff check --fix > out", REDIRECT},
          {"pytest", ""},
          {"pytest -k slow", ""},
          {"pytest tests/unit", ""},
          {"pytest && make clean", refused("make")},
          {"pytestx", refused("pytestx")},
          {"pytest;make clean", refused("make")},
          {"pytest $(rm x)", refused("pytest")},
          {"make build", ""},
          {"make build V=1", refused("make")},
          {"find . -name '*.tmp' -exec ls {} +", FIND},
          {"find . -execdir ls {} +", FIND},
          {"find . -name x", ""},
          {"sed -i 's/a/b/' f", SED},
          {"sed -i.bak 's/a/b/' f", SED},
          {"sed --in-place 's/a/b/' f", SED},
          {"sed -n 1p f", ""},
          {"ls -la | grep x && git status", ""},
          {"ls\ngit status", ""},
          {"grep ';' src/main.c", refused("src/main.c")},
          {"ls $(pwd)", refused("ls")},
          {"ls `pwd`", refused("ls")},
          {"echo '$(pwd)'", ""},
          {"echo $'a' | cat", refused("echo")},
          {"sudo ls", refused("sudo")},
          {"/bin/ls", refused("/bin/ls")},
          {"FOO=1 ls", refused("FOO=1")},
          {"PYTEST tests", ""},
          {"echo 'unclosed", refused("echo 'unclosed")},
      },
      CONFIG);
}

TEST(IsCommandBlocked, AllowListsAlone) {
  expect_decisions(
      {
          {"ls -la src", ""},
          {"Get-ChildItem", ""},
          {"LS -la", refused("LS")},
          {"get-childitem", refused("get-childitem")},
          {"pytest -k parser --maxfail=1", ""},
          {"pytests", refused("pytests")},
          {"python3.12 -m py_compile app.py lib/util.py", ""},
          {"python3 -m py_compile -q app.py", refused("python3")},
          {"python -m py_compile app.txt", refused("python")},
          {"tsc --noEmit", ""},
          {"dart analyze", ""},
          {"tsc --noEmit --watch", refused("tsc")},
          {"cargo check", ""},
          {"cargo check --all-targets", refused("cargo")},
          {"cargo test --release", ""},
          {"gcc -fsyntax-only main.c util.h", ""},
          {"gcc -fsyntax-only -Wall main.c", refused("gcc")},
          {"gcc -o app main.c", refused("gcc")},
          {"git --no-pager log -5", ""},
          {"git -C sub status", ""},
          {"git -c core.pager=less log", refused("git")},
          {"git push", refused("git")},
          {"git commit -m x", refused("git")},
          {"hadolint Dockerfile", ""},
          {"hadolint --config x Dockerfile", refused("hadolint")},
          {"dart analyze web/main.js", ""},
          {R"-(julia -e "using Pkg; Pkg.test()")-", ""},
      },
      nullptr);
  EXPECT_EQ(ALLOWED_SHELL_COMMANDS.size(), 62u);
  EXPECT_EQ(ALLOWED_SHELL_PATTERNS.size(), 120u);
}

// Commands the lists would admit but that run other programs, write files or
// reach outside the project: each needs the user's consent.
TEST(IsCommandBlocked, BypassesOfTheAllowListsAreBlocked) {
  const std::filesystem::path root = "/work/project";
  expect_decisions(
      {
          {"$PSVersionTable rm -rf ~", refused("$PSVersionTable")},
          {"$PSVersionTable", refused("$PSVersionTable")},
          {"$X ls", refused("$X")},
          {"\"$X\" ls", refused("$X")},
          {"l? -la", refused("l?")},
          {"env sh -c 'rm x'", refused("env")},
          {"time rm x", refused("time")},
          {"nice rm x", refused("nice")},
          {"xargs rm", refused("xargs")},
          {"sed -n '1e touch x' f", refused("sed")},
          {"sed 's/a/b/e' f", refused("sed")},
          {"sed 's|a|b|gw out' f", refused("sed")},
          {"sed -n 'w out' f", refused("sed")},
          {"sed -e p -e '$W out' f", refused("sed")},
          {"sed --expression='/x/,/y/{p;e id\n}' f", refused("sed")},
          {"sed -f script.sed f", refused("sed")},
          {"sed -ni 's/a/b/' f", SED},
          {"sed --in-pl 's/a/b/' f", SED},
          {"sed 'r /etc/passwd' f", refused("sed")},
          {"find . -delete", refused("find")},
          {"find . -fprint out", refused("find")},
          {"find . -fprintf out %p", refused("find")},
          {"find . -fls out", refused("find")},
          {"find . -ok rm {} ;", refused("find")},
          {"sort -o out f", refused("sort")},
          {"sort -ro out f", refused("sort")},
          {"sort --output=out f", refused("sort")},
          {"sort --out=out f", refused("sort")},
          {"sort --compress-program=sh f", refused("sort")},
          {"uniq in out", refused("uniq")},
          {"uniq -c -f 1 in out", refused("uniq")},
          {"tree -o out", refused("tree")},
          {"tree -R", refused("tree")},
          {"rg --pre sh x", refused("rg")},
          {"rg --pre=sh x", refused("rg")},
          {"git ls-remote --upload-pack='touch x' .", refused("git")},
          {"git ls-remote -u 'touch x' .", refused("git")},
          {"git fetch --dry-run --upload-pack=x", refused("git")},
          {"git fetch --dry-run --upload-p=x", refused("git")},
          {"git ls-remote --receive-pack=x .", refused("git")},
          {"git grep -Ox foo", refused("git")},
          {"git grep -nOx foo", refused("git")},
          {"git grep --open-files-in-pager=x foo", refused("git")},
          {"git diff --output=f", refused("git")},
          {"git log --output f", refused("git")},
          {"git --exec-path=. status", refused("git")},
          {"git -C ../other status", refused("git")},
          {"git -C /tmp status", refused("git")},
          {"git --git-dir=../x/.git log", refused("git")},
          {"git --work-tree=/ status", refused("git")},
          {"cat ~/.ssh/id_rsa", refused("cat")},
          {"cat /etc/passwd", refused("cat")},
          {"cat ../other/.env", refused("cat")},
          {"cat src/../../x", refused("cat")},
          {"cat .*/.ssh/id_rsa", refused("cat")},
          {"cat </etc/passwd", refused("cat")},
          {"cat $HOME/.ssh/id_rsa", refused("cat")},
          {"grep -f/etc/passwd x", refused("grep")},
          {"grep --file=../x y", refused("grep")},
          {"ls ..", refused("ls")},
          {"cd .. && cat x", refused("cd")},
          {"pytest --rootdir=/tmp", refused("pytest")},
          {"pytest ~/other", refused("pytest")},
      },
      CONFIG, root);
}

TEST(IsCommandBlocked, OrdinaryCommandsStayAllowed) {
  const std::filesystem::path root = "/work/project";
  expect_decisions(
      {
          {"git status", ""},
          {"git log --oneline -5", ""},
          {"git grep -n foo", ""},
          {"git diff HEAD~1", ""},
          {"ls -la src", ""},
          {"pytest -k name", ""},
          {"pytest -k name tests/unit --maxfail=1", ""},
          {"grep -rn x src", ""},
          {"grep -rn 'a$' src", ""},
          {"cat /work/project/src/main.c", ""},
          {"sed -n '1,20p' src/main.c", ""},
          {"sed -e 's/a/b/g;s|c|d|2' -e '/x/d' f", ""},
          {"sed 's/w/e/' f", ""},
          {"find src -name '*.py' -print", ""},
          {"sort -k2n f", ""},
          {"sort -t, -k1,1 f | uniq -c", ""},
          {"uniq -f 1 in", ""},
          {"tree -L 2 src", ""},
          {"rg --pre-glob '*.gz' x", ""},
          {"env", ""},
      },
      CONFIG, root);
}

TEST(IsCommandBlocked, ConfigurationOfTheWrongShape) {
  EXPECT_THROW(is_command_blocked("ls", ordered_json::array()), std::invalid_argument);
  EXPECT_THROW(is_command_blocked("ls", ordered_json{{"testing", "pytest"}}), std::invalid_argument);
  EXPECT_THROW(is_command_blocked("ls", ordered_json{{"testing", {{"command", 3}}}}), std::invalid_argument);
  EXPECT_EQ(is_command_blocked("ls", ordered_json{{"testing", {{"command", nullptr}}}}), CommandCheck{});
}

TEST(ShellResults, TwoSpaceJsonWithAsciiEscapes) {
  EXPECT_EQ(shell_error("ls", "Empty command received."),
            "{\n  \"command\": \"ls\",\n  \"stdout\": \"\",\n  \"stderr\": \"Empty command received.\",\n"
            "  \"returncode\": null,\n  \"error\": true\n}");
  ordered_json run = ordered_json::parse(
      R"({"command": "caf\u00e9", "stdout": "a/b\n\t", "stderr": "", "returncode": 1, "timed_out": false, "error": null})");
  EXPECT_EQ(process_shell_output(run),
            "{\n  \"command\": \"caf\\u00e9\",\n  \"stdout\": \"a/b\\n\\t\",\n  \"stderr\": \"\",\n"
            "  \"returncode\": 1,\n  \"timed_out\": false,\n  \"error\": null\n}");
  EXPECT_EQ(process_shell_output(ordered_json::object()), "{}");
}

}  // namespace
}  // namespace quarvo::ai::tools
