/*
 * Gives every named logger the one shared distribution sink, so adding or removing a file sink
 * affects all loggers at once. A lazily built registry holds that sink, the current level and the
 * two optional file sinks under one mutex. get reuses spdlog's registered logger or builds one on
 * the shared sink. setup_logging swaps the main file, and the tool-call functions add or remove a
 * sink that keeps only records whose message starts with the tool prefix.
 */
#include "quarvo/logger.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>

namespace quarvo::logger {
namespace {

constexpr const char* PATTERN = "%Y-%m-%d %H:%M:%S,%e - %n - %l - %v";
constexpr std::string_view TOOL_PREFIX = "[TOOL]";

// Passes on only the records of model tool calls.
class ToolCallSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Passing false opens the file without truncating, so records are appended.
  explicit ToolCallSink(const std::filesystem::path& file) : file_(file.string(), false) { file_.set_pattern(PATTERN); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    // The raw message is tested, not the formatted line, so the prefix must open the message
    // itself.
    if (text.substr(0, TOOL_PREFIX.size()) == TOOL_PREFIX) {
      file_.log(msg);
    }
  }
  void flush_() override { file_.flush(); }

 private:
  spdlog::sinks::basic_file_sink_mt file_;
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> log_file;
  std::shared_ptr<spdlog::sinks::sink> tool_file;
  // Loggers made before setup_logging start at warn.
  Level level = spdlog::level::warn;
};

Logger make_logger(Registry& r, const std::string& name) {
  auto lg = std::make_shared<spdlog::logger>(name, r.sinks);
  lg->set_level(r.level);
  // Flushing at trace, the lowest level, writes each record through as it is logged.
  lg->flush_on(spdlog::level::trace);
  spdlog::register_logger(lg);
  return lg;
}

Registry& registry() {
  // Never destroyed, so loggers stay usable during static destruction. The root
  // logger replaces spdlog's console default: nothing may reach the terminal.
  static Registry* r = [] {
    auto* reg = new Registry();
    spdlog::set_default_logger(make_logger(*reg, ROOT_LOGGER_NAME));
    return reg;
  }();
  return *r;
}

}  // namespace

Logger root() { return get(ROOT_LOGGER_NAME); }

Logger get(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Under the lock, the lookup and registration form one step, so two threads asking for the same
  // name get the same logger.
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  return make_logger(r, name);
}

void setup_logging(Level level, const std::filesystem::path& file) {
  auto& r = registry();
  // The file is opened before the lock is taken. If opening throws, the previous sink and level
  // are left as they were.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
  sink->set_pattern(PATTERN);
  std::lock_guard lock(r.mutex);
  if (r.log_file) {
    r.sinks->remove_sink(r.log_file);
  }
  r.log_file = sink;
  r.sinks->add_sink(sink);
  r.level = level;
  // apply_all covers loggers already made; make_logger reads r.level for later ones.
  spdlog::apply_all([level](const Logger& lg) { lg->set_level(level); });
}

void setup_tool_call_logging(const std::filesystem::path& file) {
  auto& r = registry();
  try {
    std::lock_guard lock(r.mutex);
    if (r.tool_file) {
      // A second call keeps the first file.
      return;
    }
    r.tool_file = std::make_shared<ToolCallSink>(file);
    r.sinks->add_sink(r.tool_file);
  } catch (const std::exception& e) {
    // The guard lives inside the try block, so the lock is released before root() logs here.
    root()->error("Failed to start tool-call logging: {}", e.what());
  }
}

void stop_tool_call_logging() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.tool_file) {
    r.sinks->remove_sink(r.tool_file);
    r.tool_file.reset();
  }
}

bool tool_call_logging_enabled() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.tool_file != nullptr;
}

}  // namespace quarvo::logger
