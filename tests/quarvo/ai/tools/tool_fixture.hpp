#pragma once

// A session for the file tools: a fresh project, the root log recording info lines.

#include <spdlog/spdlog.h>

#include "quarvo/logger.hpp"
#include "quarvo/session_fixture.hpp"

namespace quarvo::test_support {

class ToolTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_session();
    previous_level_ = logger::root()->level();
    logger::root()->set_level(spdlog::level::info);
  }
  void TearDown() override {
    logger::root()->set_level(previous_level_);
    SessionTest::TearDown();
  }

  void touch(const std::string& rel, const std::string& bytes = "x") {
    fs::path p = project_ / rel;
    fs::create_directories(p.parent_path());
    write(p, bytes);
  }

 private:
  spdlog::level::level_enum previous_level_ = spdlog::level::info;
};

}  // namespace quarvo::test_support
