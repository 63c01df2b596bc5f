#pragma once

// Goal directives given on the command line: "--name value", "--name=value"
// and bare "--name" switches, picked out of the raw tokens and converted to
// the value types of the issue record, keyed by the issue key of each
// directive.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/env.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::split_objective_switches {

// Directive name (without hyphens) and its row.
using CliSpec = std::span<const std::pair<std::string_view, env::CliDirective>>;

// true/false for a switch, the member for --thinking and --llm-family, the
// list of values of a repeatable option, the text of any other value option.
using SwitchValue = std::variant<bool, ThinkingLevel, LlmFamily, std::string, std::vector<std::string>>;

// Result keys in the order each was first set.
using Switches = std::vector<std::pair<std::string, SwitchValue>>;

// The directive options among `argv` (every other token is skipped), by the
// issue key of each. A non-repeatable option given twice keeps the last value.
// Throws std::invalid_argument with a one-line message at the first bad token.
// Callers pass env::CLI_DIRECTIVES.rows as `cli_spec`.
Switches split_objective_switches(const std::vector<std::string>& argv, CliSpec cli_spec);

// The result key of `flag_name`: its row's issue key, or the name with every
// "-" replaced by "_" when the table has no row for it.
std::string _flag_to_issue_key(std::string_view flag_name, CliSpec cli_spec);

// Throws std::invalid_argument unless `value` is one non-blank pattern without
// a comma.
void validate_glob_pattern(std::string_view value);

// `switches` as a map: members by their names, lists as arrays.
nlohmann::ordered_json to_json(const Switches& switches);

}  // namespace quarvo::split_objective_switches

QUARVO_EXPORT_END
