/*
 * Checks pyre's substitution against Python's own re module. Each case is run once through a
 * python3 subprocess and once through pyre::Regex, parse_template and subn, and the two JSON
 * results must be equal. python_subn sends every case to a single interpreter run through a
 * temporary JSON file and gets back one result object per case, in order. our_subn maps pyre's
 * exceptions onto the same two error kinds that the Python script reports. A second test checks
 * that nested quantifiers on a long non-matching input stop with MatchLimitError, while a short
 * input still matches.
 */
#include "quarvo/ai/tools/pyre.hpp"

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace quarvo::ai::tools;
using json = nlohmann::json;

namespace {

// One substitution: the pattern, the replacement template and the subject text, each handed
// unchanged to both implementations.
struct Case {
  std::string pattern;
  std::string replacement;
  std::string text;
};

// What re.subn gives, or the kind of error it raises: "pattern" for re.error,
// "other" for any other failure.
json python_subn(const std::vector<Case>& cases) {
  // Each case becomes a three-element array so the script can unpack it as p, r, s. JSON escapes
  // NUL and control bytes, so such text reaches Python intact.
  json input = json::array();
  for (const auto& c : cases) input.push_back({c.pattern, c.replacement, c.text});
  // mkstemp replaces the trailing XXXXXX in place with a unique suffix, so path then names a new
  // empty file. The descriptor is closed at once and the file is reopened by name through
  // ofstream.
  char path[] = "/tmp/quarvo-pyre-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  // The temporary ofstream is destroyed at the end of this statement, so the JSON is flushed and
  // closed before python3 opens the file.
  std::ofstream(path) << input.dump();
  // The script prints a single JSON array with one object per case, in input order: either text
  // and count, or an error kind. Its keys match the ones our_subn builds, so results line up index
  // by index.
  const std::string script =
      "import json, re, sys\n"
      "out = []\n"
      "for p, r, s in json.load(open(sys.argv[1])):\n"
      "    try:\n"
      "        t, n = re.subn(p, r, s)\n"
      "        out.append({\"text\": t, \"count\": n})\n"
      "    except re.error:\n"
      "        out.append({\"error\": \"pattern\"})\n"
      "    except Exception:\n"
      "        out.append({\"error\": \"other\"})\n"
      "print(json.dumps(out))\n";
  // The script goes to the shell inside single quotes, so it must stay free of single quotes
  // itself. -W ignore silences any warnings the interpreter raises while compiling the patterns.
  std::string cmd = "python3 -W ignore -c '" + script + "' " + path;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  // pclose waits for python3 to exit and returns its wait status. Any nonzero status, including a
  // shell that cannot find the interpreter, fails the test through the exception below.
  int status = ::pclose(pipe);
  // The temporary file is removed before the status check, so a failed run does not leave it
  // behind.
  std::remove(path);
  if (status != 0) throw std::runtime_error("python3 failed: " + text);
  return json::parse(text);
}

// Runs one case through pyre. It compiles the pattern, parses the template against the compiled
// pattern so group references can be checked against its groups, then substitutes every match.
// PatternError is caught first, so it is told apart from every other exception, which becomes
// "other".
json our_subn(const Case& c) {
  try {
    pyre::Regex regex(c.pattern);
    pyre::Template tmpl = pyre::parse_template(regex, c.replacement);
    auto result = pyre::subn(regex, tmpl, c.text);
    // The keys and value types match the Python side's objects, so nlohmann::json equality
    // compares text and count directly.
    return {{"text", result.text}, {"count", result.count}};
  } catch (const pyre::PatternError&) {
    return {{"error", "pattern"}};
  } catch (const std::exception&) {
    return {{"error", "other"}};
  }
}

// All cases go to python3 in one call, and each answer is compared with pyre's by index. A case
// where Python raises must raise the same error kind in pyre.
TEST(Pyre, SubstitutesAsPythonReDoes) {
  const std::vector<Case> cases = {
      // Which matches: empty ones everywhere, also next to a previous match.
      {"x*", "-", "abxd"},
      {"x*", "-", "ab"},
      {"", "-", "ab"},
      {"a|", "-", "ab"},
      {"(?:ab)*", "-", "ababc"},
      {"x*", "-", "\U0001F600a"},
      {".", "-", "\U0001F600\u00e9"},
      {"a+?", "-", "aaa"},
      {"a{1,2}?", "-", "aaa"},
      {"a*+a", "-", "aaa"},
      {"(?>a+)b", "-", "aab"},
      // Anchors and options.
      {"$", "E", "a\nb\n"},
      {"$", "<", "ab"},
      {"(?m)$", "<", "a\nb\n"},
      {"^", ">", "a\nb"},
      {"(?m)^", ">", "a\nb"},
      {"(?m)^", ">", "a\n"},
      {"(?m)^\\s*$", "", "a\n\n  \nb"},
      {"\\Z", "E", "a\n"},
      {"\\Aa", "-", "aa"},
      {"a.b", "-", "a\nb a-b"},
      {"(?s)a.b", "-", "a\nb"},
      {"(?s:.)", "-", "\n"},
      {"(?i)[a-z]+", "-", "ABC def"},
      {"(?i)stra\u00dfe", "X", "STRA\u00dfE stra\u00dfe"},
      {"(?i:A)a", "-", "aa Aa aA"},
      {"(?i)a(?-i:a)", "-", "aa AA Aa aA"},
      {"(?x) a  b # comment (\n c", "-", "abc ab"},
      {"(?x)[ ]a", "-", " a"},
      {"(?#note)a", "-", "a"},
      // Unicode classes and the ASCII flag.
      {"\\d+", "#", "a\u0661\u0662b 42"},
      {"\\w+", "W", "h\u00e9llo w\u00f6rld_1"},
      {"\\w", "-", "a\u0301"},
      {"\\bfoo\\b", "bar", "foo f\u00f6o foobar \u00e9foo"},
      {"\\b", "|", "ab cd"},
      {"\\B", "|", "ab cd"},
      {"\\s", "_",
       "a\x1c"
       "b\u0085c\u00a0d\u2003e\tf"},
      {"[^\\s]+", "W",
       "ab  c\x1c"
       "d"},
      {"\\S+", "W",
       "ab  c\x1f"
       "d"},
      {"\\s", "_", "\u200b\u180e\ufeff\u3000"},
      {"\\S+", "W", "\u180e \u2029x"},
      {"[\\S]+", "W", "\u180e \u2029x"},
      {"\\B", "|", ""},
      {"\\v", "V",
       "a\x0b"
       "b\nc"},
      {"(?a)\\w+", "-", "h\u00e9llo"},
      {"(?a:\\w)+", "-", "\u00e9_a"},
      {"(?a)[\\W]", "-", "a\u00e9!"},
      {"(?a)\\bx", "-", "\u00e9x x"},
      // Groups, references and lookarounds.
      {"(a)(b)?", "[\\1|\\2]", "ab a"},
      {"(a)|(b)", "\\2\\1", "ab"},
      {"(?P<w>\\w+)", "<\\g<w>>", "h\u00e9llo w\u00f6rld"},
      {"(?P<a>x)(?P=a)", "Y", "xxx xx"},
      {"(\\w)\\1", "<\\1>", "aabcc"},
      {"(a)?(?(1)b|c)", "-", "ab c"},
      {"(?<=a)b", "-", "ab cb"},
      {"(?<!a)b", "-", "ab cb"},
      {"a(?=b)", "-", "ab ac"},
      {"a(?!b)", "-", "ab ac"},
      // Escapes, braces and sets.
      {"\\u00e9", "e", "caf\u00e9"},
      {"\\x41", "a", "ABA"},
      {"\\101\\0", "-", std::string("A\0", 2)},
      {"\\.", "!", "a.b"},
      {"a{,2}", "-", "aaa"},
      {"a{,}", "-", "aa"},
      {"a{2,}", "-", "a aa aaa"},
      {"x{", "-", "x{"},
      {"x{a}", "-", "x{a}"},
      {"[\\]a-]+", "-", "a]-b"},
      {"[]a]", "-", "]a"},
      {"[[:alpha:]]", "-", "[:a]"},
      {"[\\d.]+", "N", "v1.2 x"},
      {"[\\b]", "B", "a\bb"},
      // Templates.
      {"(a)", "\\\\1\\n\\t\\\\", "a"},
      {"(a)", "\\g<1>0", "a"},
      {"(a)", "\\g<0>\\g<0>", "a"},
      {"a", "\\-\\.", "a"},
      {"a", "\\0\\101", "a"},
      {"a", "\u00e9\\\u00e9", "a"},
      {"a", "\\a\\b\\f\\v\\r", "a"},
      // Malformed templates, also where nothing matches.
      {"a", "\\q", "a"},
      {"a", "\\x41", "a"},
      {"(a)", "\\2", "zzz"},
      {"(a)", "\\10", "a"},
      {"a", "\\g<1", "a"},
      {"a", "\\g<>", "a"},
      {"a", "\\g<-1>", "a"},
      {"(a)", "\\g< 1>\\g<+0>", "a"},
      {"a", "x\\", "a"},
      {"a", "\\g<x>", "a"},
      {"a", "\\g<x>", "b"},
      // Patterns that do not compile.
      {"(", "-", "a"},
      {")", "-", "a"},
      {"[a", "-", "a"},
      {"a**", "-", "a"},
      {"*a", "-", "a"},
      {"a{2}{3}", "-", "a"},
      {"\\q", "-", "a"},
      {"\\K", "-", "a"},
      {"\\z", "-", "a"},
      {"(?P<1>a)", "-", "a"},
      {"(?P<a>x)(?P<a>y)", "-", "a"},
      {"(a)\\2", "-", "a"},
      {"(a\\1)", "-", "a"},
      {"a(?i)b", "-", "ab"},
      {"(?<n>a)", "-", "a"},
      {"(?R)", "-", "a"},
      {"x{2,1}", "-", "a"},
      {"(?P=nope)", "-", "a"},
      {"\\uZZ", "-", "a"},
      {"\\x4", "-", "a"},
      {"[z-a]", "-", "a"},
      {"(?L)a", "-", "a"},
      {"(?i-i:a)", "-", "a"},
      {"[\\s-a]", "-", "a"},
      {"a\\", "-", "a"},
  };
  // want holds Python's answers. The size assertion stops the test before indexing if the script
  // returned a different number of results.
  json want = python_subn(cases);
  ASSERT_EQ(want.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A mismatch prints pattern, replacement and text as JSON strings, so control characters and
    // non-ASCII bytes appear as escapes.
    EXPECT_EQ(our_subn(cases[i]), want[i])
        << "pattern " << json(cases[i].pattern).dump() << ", replacement " << json(cases[i].replacement).dump()
        << ", text " << json(cases[i].text).dump();
  }
}

// On forty a's followed by b, (a+)+$ has 2^39 ways to split the a's, each of which fails at $, so
// subn must give up with MatchLimitError. On "aaa" one match covers the whole string, giving count
// 1, and the same regex and template still work after the limit was hit.
TEST(Pyre, CatastrophicBacktrackingHitsTheMatchLimit) {
  pyre::Regex regex("(a+)+$");
  pyre::Template tmpl = pyre::parse_template(regex, "-");
  EXPECT_THROW(pyre::subn(regex, tmpl, std::string(40, 'a') + "b"), pyre::MatchLimitError);
  EXPECT_EQ(pyre::subn(regex, tmpl, "aaa").count, 1u);
}

}  // namespace
