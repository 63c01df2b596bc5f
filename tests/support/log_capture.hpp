/*
 * Attaches an extra spdlog sink to a logger for the object's lifetime, first saving its level and
 * lowering it to debug, then removing the sink and restoring the level on destruction. Each record
 * is kept as its level name, a space and the message text, and the readers copy those lines under
 * the sink's own mutex.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "quarvo/logger.hpp"

namespace test_support {

// Collects a logger's records (the root log's by default) at debug level and
// above while it lives.
class LogCapture {
 public:
  // The sink is appended after the existing sinks, so records still reach them as before while the
  // capture lives.
  explicit LogCapture(quarvo::logger::Logger logger = quarvo::logger::root())
      : logger_(std::move(logger)), sink_(std::make_shared<Sink>()) {
    previous_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    // Only this capture's sink pointer is erased, so sinks added by others stay attached.
    std::erase(logger_->sinks(), std::static_pointer_cast<spdlog::sinks::sink>(sink_));
    logger_->set_level(previous_);
  }
  // Returns a copy taken under the lock, so callers can scan it while logging goes on in other
  // threads.
  std::vector<std::string> lines() const {
    std::lock_guard guard(sink_->lines_mutex);
    return sink_->lines;
  }
  // How many records contain `text`.
  std::size_t count(const std::string& text) const {
    auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }
  bool has(const std::string& text) const {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string joined() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    // A debug record with payload "hello" is stored as "debug hello", so searching for a level
    // name also finds records.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard guard(lines_mutex);
      lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };
  quarvo::logger::Logger logger_;
  std::shared_ptr<Sink> sink_;
  // The level found at construction, put back by the destructor.
  spdlog::level::level_enum previous_;
};

}  // namespace test_support
