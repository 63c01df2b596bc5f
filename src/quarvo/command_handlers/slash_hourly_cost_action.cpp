#include "quarvo/command_handlers/slash_hourly_cost_action.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/pytext/number.hpp"
#include "platform/pytext/text.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/command_handlers/project_settings.hpp"
#include "quarvo/console.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::command_handlers {

namespace {

constexpr const char* USAGE = "Usage: /dev-rate [rate]";

// Fixed-point with `decimals` digits, rounded half to even on the exact value.
std::string fixed(double value, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

void show_rate() {
  const double rate = get_dev_rate();
  richtext::Text line("\nDeveloper rate: ", "default");
  line.append(richtext::Text("$" + format_dev_rate(rate) + "/h", "green"));
  cout(line);
  cout(USAGE, "white");
}

}  // namespace

void slash_hourly_cost_action(const HandlerArgument& params) {
  const std::vector<std::string> words = project_settings::params_of(params);
  if (words.empty()) {
    show_rate();
    return;
  }
  if (words.size() > 1) {
    cout(std::string("\n") + USAGE, "red");
    return;
  }
  // Python's float() grammar; the words for infinity and not-a-number, and
  // magnitudes beyond a double, are no rate.
  const std::optional<double> rate = pytext::parse_py_float(pytext::strip(words[0]));
  if (!rate || !std::isfinite(*rate)) {
    cout("\nError: Invalid developer rate. Please provide a positive numeric value", "red");
    return;
  }
  if (*rate <= 0) {
    cout("\nError: Developer rate must be positive.", "red");
    return;
  }
  project_settings::Loaded loaded = project_settings::load();
  if (!loaded.config.is_object()) loaded.config = nlohmann::ordered_json::object();
  loaded.config["dev_rate"] = *rate;
  if (!project_settings::save(loaded)) {
    // An unusable file has had its own line.
    if (loaded.file_usable) cout("\nError: Failed to save developer rate.", "red");
    return;
  }
  cout("\nDeveloper rate set to $" + fixed(*rate, 2) + "/h.", "green");
  try {
    analytics::track_dev_rate_update(get_state().auth.user_id, *rate);
  } catch (const std::exception&) {
    // The event is best effort; the rate is set.
  }
}

void register_slash_hourly_cost_action() {
  register_handler("slash_hourly_cost_action",
                   DirectHandler([](const HandlerArgument& args) { slash_hourly_cost_action(args); }));
}

}  // namespace quarvo::command_handlers
