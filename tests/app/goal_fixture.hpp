#pragma once

// What the goal tests in a real terminal share: a git project whose test
// command passes once greet.py says hello, quarvo-localcloud started on a
// script, the scripted answers of the planning, code writing and summary
// requests, and the quarvo program started signed in and given commands.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/localcloud_program.hpp"
#include "support/tmux_session.hpp"

namespace goal_fixture {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline Json closing(Json arguments) {
  return Json::array({{{"name", "closing_reply"}, {"arguments", std::move(arguments)}}});
}

inline Json rule(std::string when, Json tool_calls, std::optional<int> times = std::nullopt) {
  Json r = {{"when", std::move(when)}, {"tool_calls", std::move(tool_calls)}};
  if (times) r["times"] = *times;
  return r;
}

// A git repository with a settings file whose test command passes once greet.py says hello.
inline void make_project(const fs::path& root) {
  std::ofstream(root / "app.py") << "print('app')\n";
  std::ofstream(root / "test.sh") << "grep -q hello greet.py && grep -q greet app.py\n";
  std::ofstream(root / ".gitignore") << "quarvo.log\n.quarvo/\n";
  Json settings = {{"linting", {{"enabled", false}, {"check", ""}, {"fix", ""}}},
                   {"testing", {{"enabled", true}, {"command", "sh test.sh"}}},
                   {"building", {{"enabled", false}, {"command", ""}}},
                   {"auto_commit", false},
                   {"dev_rate", 50}};
  std::ofstream(root / ".quarvorc") << settings.dump(2);
  const std::string git = "git -C '" + root.string() + "' ";
  run(git + "init -q -b main && " + git + "config user.email t@example.com && " + git + "config user.name T && " + git +
      "add -A && " + git + "commit -q -m start");
}

struct Cloud {
  Cloud(test_support::TmuxSession& t, const Json& script) {
    const fs::path script_file = t.home() / "script.json";
    std::ofstream(script_file) << script.dump();
    program = std::make_unique<test_support::LocalCloudProgram>(
        LOCALCLOUD,
        std::vector<std::string>{"--home", t.home().string(), "--balance", "20", "--script", script_file.string()});
    bool ready = false;
    for (const auto& [name, value] : test_support::parse_exports(program->lines_until_ready(180s, ready))) {
      env += " " + name + "='" + value + "'";
    }
    EXPECT_TRUE(ready) << "quarvo-localcloud ended before it was ready";
  }
  std::unique_ptr<test_support::LocalCloudProgram> program;
  std::string env = "env";
};

// Answers that summarise every file and folder of a refresh.
inline void add_summary_rules(Json& script) {
  const Json summary = {
      {"summary", "A file."}, {"short_summary", "file"}, {"dependencies", Json::array()}, {"functions", Json::array()}};
  script.push_back(rule("I require summaries for a set of files", closing({{"summaries", Json::array()}})));
  script.push_back(rule("The contents of a file from a codebase", closing(summary)));
  script.push_back({{"when", "Current summary for folder '"}, {"reply", {{"text", "Yes, it changed"}}}});
  script.push_back({{"when", "summary request for"}, {"reply", {{"text", "The project folder"}}}});
}

// The planning answers of a goal without clarification: app.py selected, a
// three-hour plan that names it.
inline Json planning_rules() {
  Json script = Json::array();
  script.push_back(rule("SELECT_FILE_INSTRUCTIONS", closing({{"files", {"app.py"}}})));
  script.push_back(rule("SUGGEST_APPROACH_INSTRUCTIONS", closing({{"text", "Change app.py."},
                                                                  {"dev_time", 3},
                                                                  {"modify_files", {"app.py"}},
                                                                  {"context_files", Json::array()},
                                                                  {"remove_documents", Json::array()}})));
  return script;
}

inline Json store(const std::string& path, const std::string& contents) {
  return {{"name", "store_document"}, {"arguments", {{"filepath", path}, {"contents", contents}}}};
}

// One goal's code writing: the tool calls, then the closing reply naming `files` on the next turn.
inline void add_author_rules(Json& script, Json tool_calls, const std::vector<std::string>& files) {
  Json deltas = Json::array();
  for (const std::string& file : files) {
    deltas.push_back({{"filepath", file}, {"deleted", false}, {"explanation", "Done."}});
  }
  script.push_back(rule("AUTHOR_SOURCE_INSTRUCTIONS", std::move(tool_calls), 1));
  script.push_back(rule("AUTHOR_SOURCE_INSTRUCTIONS", closing({{"deltas", std::move(deltas)}}), 1));
}

// greet.py written whole.
inline Json write_greet() { return Json::array({store("greet.py", "print('hello')\n")}); }

// app.py patched to import greet.
inline Json call_greet() {
  return Json::array({{{"name", "patch_document"},
                       {"arguments",
                        {{"filepath", "app.py"},
                         {"old_string", "print('app')"},
                         {"new_string", "import greet\nprint('app')"},
                         {"expected_replacements", 1}}}}});
}

// The greeting of write_greet and call_greet on disk and committed alone, under the headline "Add a greeting".
inline void expect_greeting_committed(const fs::path& project) {
  EXPECT_EQ(read(project / "greet.py"), "print('hello')\n");
  EXPECT_EQ(read(project / "app.py"), "import greet\nprint('app')\n");
  const std::string git = "git -C '" + project.string() + "' ";
  EXPECT_EQ(run(git + "log -1 --format=%s"), "Add a greeting\n");
  EXPECT_EQ(run(git + "show --name-only --format= HEAD"), "app.py\ngreet.py\n");
  EXPECT_EQ(run(git + "status --porcelain --untracked-files=no"), "") << "the goal's files are all committed";
}

#ifdef QUARVO_BINARY
// The quarvo program against `cloud`, signed in and at command input.
inline void start_quarvo(test_support::TmuxSession& t, const Cloud& cloud, const std::string& arguments = "") {
  t.start(cloud.env + " " + QUARVO_BINARY + arguments);
  ASSERT_TRUE(t.wait_for("Suggested workflows:", 60s)) << t.screen();
  ASSERT_TRUE(t.wait_gone("Logging you in", 60s)) << t.screen();
}
#endif

// Polls `done` until it holds or `timeout` passes.
template <class F>
bool eventually(F done, std::chrono::seconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Whether the input box at the foot of the window holds `text`: one of the
// screen's last few lines with anything on them reads just `text`.
inline bool input_holds(const test_support::TmuxSession& t, const std::string& text) {
  std::istringstream screen(t.screen());
  std::vector<std::string> lines;
  for (std::string line; std::getline(screen, line);) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos) lines.push_back(line.substr(first, line.find_last_not_of(' ') + 1 - first));
  }
  constexpr std::size_t rows = 6;
  return std::find(lines.size() > rows ? lines.end() - rows : lines.begin(), lines.end(), text) != lines.end();
}

// Types `text` into the input box once it takes keys: keys sent while it is
// still disabled (a command finishing) are lost, so the text is typed again
// until the box holds it.
inline void type_into_input(const test_support::TmuxSession& t, const std::string& text) {
  bool held = false;
  for (auto end = std::chrono::steady_clock::now() + 90s; !held && std::chrono::steady_clock::now() < end;) {
    t.type(text);
    held = eventually([&] { return input_holds(t, text); }, 10s);
  }
  EXPECT_TRUE(held) << "the input box never took \"" << text << "\"\n" << t.screen();
}

// A command typed at command input and entered.
inline void command(const test_support::TmuxSession& t, const std::string& text) {
  type_into_input(t, text);
  t.send_keys("Enter");
}

// Text typed into a multi-line input (a goal, a chat message) and submitted.
inline void say(const test_support::TmuxSession& t, const std::string& text) {
  type_into_input(t, text);
  t.send_keys("C-s");
}

}  // namespace goal_fixture
