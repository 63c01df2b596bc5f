#pragma once

// What the goal tests in a real terminal share: a git project whose test
// command passes once greet.py says hello, quarvo-localcloud started on a
// script, and the scripted answers of the planning and summary requests.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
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

}  // namespace goal_fixture
