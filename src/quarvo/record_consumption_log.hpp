#pragma once

// The usage-metrics file: a JSON Lines file to which a session appends its
// usage figures, one compact ASCII JSON object per call:
//   {"timestamp":"2025-01-31T09:05:07Z","input_tokens":1200,"output_tokens":345,"cost":0.12,"dev_time":1.5}
// Several processes may append to one file at once: each line is written with
// one write under an exclusive flock and synced before the lock is released.
// Non-finite figures are written as null, so that every line is JSON.

#include <string>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// Appends the figures' line to the file at `output_path` ("~" and $VAR or
// ${VAR} expanded; missing folders created). The figures are loosely typed:
// null, a number, a boolean or text holding a number; tokens become integers
// (doubles truncated), cost and dev_time doubles rounded to two decimals.
// Raises std::invalid_argument, before touching the file, for a figure that
// does not convert; file-system failures are logged and not raised.
aio::Task<void> record_consumption_log(std::string output_path, nlohmann::ordered_json input_tokens,
                                       nlohmann::ordered_json output_tokens, nlohmann::ordered_json cost,
                                       nlohmann::ordered_json dev_time);

namespace detail {

// The line as an ordered map: timestamp, input_tokens, output_tokens, cost, dev_time.
nlohmann::ordered_json _build_metrics(const nlohmann::ordered_json& input_tokens,
                                      const nlohmann::ordered_json& output_tokens, const nlohmann::ordered_json& cost,
                                      const nlohmann::ordered_json& dev_time);
// The encoded line, line feed included.
std::string _serialize_metrics(const nlohmann::ordered_json& metrics);
// `path_str` with a leading "~" or "~user" and then $NAME / ${NAME} expanded
// (unset variables stay as written).
std::string _prepare_path(const std::string& path_str);
// The blocking append: expands the path, creates its folders and writes `data`.
void _blocking_append_usage(const std::string& path_str, const std::string& data);

}  // namespace detail

}  // namespace quarvo

QUARVO_EXPORT_END
