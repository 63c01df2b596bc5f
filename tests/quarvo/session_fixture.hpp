#pragma once

// A test fixture with a fresh session: temporary project and home
// directories (the working directory and $HOME while the test runs), an empty
// registry, and capture of console lines and default-logger records.

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "quarvo/console.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo::test_support {

namespace fs = std::filesystem;

// Keeps "level|message" for every record.
class RecordSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + "|" +
                       std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> records_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_cwd_ = fs::current_path();
    if (const char* h = std::getenv("HOME")) previous_home_ = h;
    char tmpl[] = "/tmp/quarvo-session-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    project_ = root_ / "project";
    home_ = root_ / "home";
    fs::create_directories(project_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    fs::current_path(project_);
    detail::reset_state_for_tests();
    sink_ = std::make_shared<RecordSink>();
    logger::root()->sinks().push_back(sink_);
    console_ = std::make_unique<ConsoleCapture>();
  }

  void TearDown() override {
    if (saved_root_level_) logger::root()->set_level(*saved_root_level_);
    console_.reset();
    auto& sinks = logger::root()->sinks();
    std::erase(sinks, sink_);
    detail::reset_state_for_tests();
    fs::current_path(previous_cwd_);
    if (previous_home_) ::setenv("HOME", previous_home_->c_str(), 1);
    fs::remove_all(root_);
  }

  // Registers a new session record made in the project directory.
  LiveContext& start_session() {
    auto ctx = std::make_shared<LiveContext>();
    init_state(ctx);
    return *ctx;
  }

  // Lets the root logger's info records through until the test ends.
  void record_info_logs() {
    if (!saved_root_level_) saved_root_level_ = logger::root()->level();
    logger::root()->set_level(spdlog::level::info);
  }

  std::vector<ConsoleCapture::Line> lines() const { return console_->lines(); }
  std::vector<std::string> records() const { return sink_->records(); }
  // Whether some record at `level` contains `text`.
  bool logged(const std::string& level, const std::string& text) const {
    for (const auto& r : sink_->records()) {
      if (r.starts_with(level + "|") && r.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  fs::path project_;
  fs::path home_;

 private:
  fs::path previous_cwd_;
  std::optional<std::string> previous_home_;
  std::optional<spdlog::level::level_enum> saved_root_level_;
  std::shared_ptr<RecordSink> sink_;
  std::unique_ptr<ConsoleCapture> console_;
};

}  // namespace quarvo::test_support
