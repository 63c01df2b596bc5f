/*
 * Checks the logging set-up end to end in a fresh temporary directory for each test. Named loggers
 * made before or after setup_logging, the root logger and spdlog's default logger must all write
 * "name - level - message" lines to one file, filtered by level. An optional tool-call log gets
 * only "[TOOL]" lines, and only between its setup and stop. A log path that cannot be opened must
 * make setup throw.
 */
#include "quarvo/logger.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Reads the whole file into one string so a test can search the log text for expected and
// forbidden lines.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("quarvo-logger-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Tool-call logging is turned off before the directory is removed, so a later test never
    // writes to a file in a deleted directory.
    quarvo::logger::stop_tool_call_logging();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LoggerTest, NamedAndRootLoggersLandInTheLogFileAtTheLevel) {
  // This logger exists before setup_logging runs, and the test expects its line in the file, so
  // setup must reach loggers that already exist.
  auto early = quarvo::logger::get("quarvo.early");  // made before the set-up
  quarvo::logger::setup_logging(spdlog::level::info, dir_ / "quarvo.log");
  early->info("early module line");
  quarvo::logger::get("quarvo.db")->warn("db line");
  quarvo::logger::root()->info("root line");
  spdlog::info("default logger line");
  // Debug is below the info level passed to setup, so this line must be missing from the file.
  quarvo::logger::get("quarvo.db")->debug("below the level");

  std::string text = read(dir_ / "quarvo.log");
  EXPECT_NE(text.find("quarvo.early - info - early module line"), std::string::npos) << text;
  // A warn call is written with the level name "warning".
  EXPECT_NE(text.find("quarvo.db - warning - db line"), std::string::npos) << text;
  EXPECT_NE(text.find("root - info - root line"), std::string::npos) << text;
  EXPECT_NE(text.find("default logger line"), std::string::npos) << text;
  EXPECT_EQ(text.find("below the level"), std::string::npos) << text;
}

TEST_F(LoggerTest, ToolCallLogHoldsOnlyToolLinesWhileOn) {
  quarvo::logger::setup_logging(spdlog::level::info, dir_ / "quarvo.log");
  fs::path tool_log = dir_ / "tool_call.log";
  quarvo::logger::root()->info("[TOOL] before start");
  // The tool log is created only by setup_tool_call_logging, so a "[TOOL]" line logged earlier
  // reaches only the main log.
  EXPECT_FALSE(fs::exists(tool_log));

  quarvo::logger::setup_tool_call_logging(tool_log);
  // A second setup on the same path must not attach a second writer; the later search for a second
  // "open_document" checks this.
  quarvo::logger::setup_tool_call_logging(tool_log);  // again: no second copy of each line
  EXPECT_TRUE(fs::exists(tool_log));
  EXPECT_TRUE(quarvo::logger::tool_call_logging_enabled());
  quarvo::logger::root()->info("[TOOL] open_document(a.txt, 1, 10)");
  quarvo::logger::get("quarvo.ai.tools.internet_lookup")->info("[TOOL] internet_lookup('q')");
  // Lacks the "[TOOL]" marker, so it must stay out of the tool log.
  quarvo::logger::root()->info("not a tool line");

  quarvo::logger::stop_tool_call_logging();
  // Stopping when logging is already off must not throw.
  quarvo::logger::stop_tool_call_logging();  // safe when off
  quarvo::logger::root()->info("[TOOL] after stop");

  std::string text = read(tool_log);
  EXPECT_EQ(text.find("before start"), std::string::npos);
  EXPECT_NE(text.find("[TOOL] open_document(a.txt, 1, 10)"), std::string::npos) << text;
  EXPECT_NE(text.find("[TOOL] internet_lookup('q')"), std::string::npos) << text;
  EXPECT_EQ(text.find("not a tool line"), std::string::npos);
  EXPECT_EQ(text.find("after stop"), std::string::npos);
  auto first = text.find("open_document");
  // Searching from first + 1 finds any second copy of the same line.
  EXPECT_EQ(text.find("open_document", first + 1), std::string::npos) << "line written twice";
  // Everything still reaches the main log.
  EXPECT_NE(read(dir_ / "quarvo.log").find("not a tool line"), std::string::npos);
}

TEST_F(LoggerTest, UnopenableLogFileFailsTheSetup) {
  // A regular file stands where the log's parent directory should be, so the log file cannot be
  // created beneath it.
  std::ofstream(dir_ / "plain-file") << "x";
  EXPECT_THROW(quarvo::logger::setup_logging(spdlog::level::info, dir_ / "plain-file" / "quarvo.log"), std::exception);
}

}  // namespace
