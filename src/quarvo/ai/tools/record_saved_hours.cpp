/*
 * Turns the model's dev_time argument into a number and may switch on the issue's thinking_boost.
 * _parse_dev_time accepts a boolean, a JSON number or numeric text. record_saved_hours checks the
 * arguments, logs the raw value, parses it, and sets the flag only when the estimate passes
 * _should_enable_boost.
 */
#include "quarvo/ai/tools/record_saved_hours.hpp"

#include <cstdint>

#include "platform/pytext/number.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo::ai::tools {

using Json = nlohmann::ordered_json;

namespace detail {

std::optional<double> _parse_dev_time(const Json& value) {
  // Booleans count as 1.0 or 0.0, as Python's float(True) and float(False) do.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number_float()) return value.get<double>();
  // Unsigned is tested before signed because nlohmann also reports unsigned values as integers, so
  // this order picks the exact getter.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_string()) return pytext::parse_py_float(value.get<std::string>());
  return std::nullopt;
}

bool _should_enable_boost(double estimate) {
  // NaN fails the <= comparison, so a NaN estimate goes on to the thinking-level test, while an
  // estimate equal to the transition returns false.
  if (estimate <= static_cast<double>(env::DEV_TIME_THINKING_TRANSITION)) return false;
  return get_issue().thinking == ThinkingLevel::DEFAULT;
}

}  // namespace detail

Json record_saved_hours(Json args) {
  check_tool_arguments(args, "record_saved_hours", {}, {"dev_time"});
  const Json dev_time = args.contains("dev_time") ? args["dev_time"] : Json();
  logger::root()->info("[TOOL] record_saved_hours({})", pytext::py_str(dev_time));
  const std::optional<double> estimate = detail::_parse_dev_time(dev_time);
  // A missing dev_time is a null Json, which parses to none, so it also gets USAGE_ERROR.
  if (!estimate) return USAGE_ERROR;
  // Only ever sets the flag, so a later, smaller estimate leaves it on.
  if (detail::_should_enable_boost(*estimate)) get_issue().thinking_boost = true;
  return "Received updated developer time estimate";
}

}  // namespace quarvo::ai::tools
