/*
 * Scans raw command-line tokens for "--name=value", "--name value" and bare "--name" forms and
 * looks each name up in the directive table. Each value is stored under its issue key in an
 * insertion-ordered vector of pairs. store_value routes value options by row: repeatable ones
 * append after pattern validation, --thinking and --llm-family become enum members, and others
 * keep their text. Switches without a value become true, or a parsed truth word when written with
 * "=". to_json turns the result into an ordered map.
 */
#include "quarvo/split_objective_switches.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/pytext/text.hpp"

namespace quarvo::split_objective_switches {

namespace {

// Linear scan; the first row with a matching name wins, and nullptr means the name is unknown.
const env::CliDirective* row_of(std::string_view name, CliSpec cli_spec) {
  for (const auto& [row_name, row] : cli_spec) {
    if (row_name == name) return &row;
  }
  return nullptr;
}

// The entry under `key`, added at the end when new.
SwitchValue& slot(Switches& out, const std::string& key, SwitchValue initial) {
  // Linear search keeps keys in first-set order; `initial` is used only when the key is new.
  auto it = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == key; });
  if (it != out.end()) return it->second;
  return out.emplace_back(key, std::move(initial)).second;
}

// Lower-cased member names in EnumInfo's entry order, joined by "|", for the error message.
std::string family_list() {
  std::string out;
  for (const auto& entry : EnumInfo<LlmFamily>::entries) {
    if (!out.empty()) out += "|";
    out += pytext::lower(entry.name);
  }
  return out;
}

void store_value(Switches& out, std::string_view name, const env::CliDirective& row, const std::string& key,
                 const std::string& value) {
  // Checked before the name tests, so a repeatable row is always treated as a list whatever its
  // name.
  if (row.repeatable) {
    validate_glob_pattern(value);
    auto& list = std::get<std::vector<std::string>>(slot(out, key, std::vector<std::string>{}));
    list.push_back(value);
  } else if (name == "thinking") {
    // Upper-casing makes the match case-insensitive: "more" or "More" both give
    // ThinkingLevel::MORE.
    auto level = enum_from_name<ThinkingLevel>(pytext::upper(value));
    if (!level) throw std::invalid_argument("Invalid --thinking value: " + value + " (expected: more|fast|default)");
    // The assignment overwrites an existing entry, so the last occurrence of the option wins.
    slot(out, key, *level) = *level;
  } else if (name == "llm-family") {
    auto family = enum_from_name<LlmFamily>(pytext::upper(value));
    if (!family) {
      throw std::invalid_argument("Invalid --llm-family value: " + value +
                                  " (pass only a family name: " + family_list() + ")");
    }
    slot(out, key, *family) = *family;
  } else {
    slot(out, key, value) = value;
  }
}

bool truth_value(std::string_view name, const std::string& raw) {
  // Stripped and lower-cased first, so " Yes " is true; any other word throws.
  const std::string word = pytext::lower(pytext::strip(raw));
  if (word == "true" || word == "1" || word == "yes") return true;
  if (word == "false" || word == "0" || word == "no") return false;
  throw std::invalid_argument("Invalid boolean value for --" + std::string(name) + ": " + raw);
}

}  // namespace

std::string _flag_to_issue_key(std::string_view flag_name, CliSpec cli_spec) {
  // A row with a non-empty issue_key wins; otherwise hyphens become underscores, as "llm-family"
  // becomes "llm_family".
  if (const env::CliDirective* row = row_of(flag_name, cli_spec); row != nullptr && !row->issue_key.empty()) {
    return std::string(row->issue_key);
  }
  std::string key(flag_name);
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

void validate_glob_pattern(std::string_view value) {
  // Blankness is judged on the stripped text, but the comma test uses the value as given.
  if (pytext::strip(value).empty()) throw std::invalid_argument("Invalid pattern: pattern must be a non-empty string");
  if (value.find(',') != std::string_view::npos) {
    throw std::invalid_argument(
        "Invalid pattern: patterns must be supplied by repeating the flag (e.g. --focus src --focus tests). Do not "
        "pass comma-separated lists.");
  }
}

Switches split_objective_switches(const std::vector<std::string>& argv, CliSpec cli_spec) {
  Switches out;
  for (std::size_t i = 0; i < argv.size();) {
    const std::string& token = argv[i];
    // Positional words and single-dash tokens are skipped.
    if (!token.starts_with("--")) {
      ++i;
      continue;
    }
    const std::string body = token.substr(2);
    // `eq` indexes the token, and `body` is the token minus its two leading characters. For
    // "--focus=src", eq is 7, so name is body.substr(0, 5) = "focus" and raw is body.substr(6) =
    // "src".
    if (auto eq = token.find('='); eq != std::string::npos) {
      const std::string name = body.substr(0, eq - 2);
      const std::string raw = body.substr(eq - 1);
      // An unknown name in "=" form is skipped silently.
      if (const env::CliDirective* row = row_of(name, cli_spec)) {
        const std::string key = _flag_to_issue_key(name, cli_spec);
        if (row->accept_value) {
          // The "=" form strips the value, while the spaced form at store_value below passes the
          // next token unstripped.
          store_value(out, name, *row, key, pytext::strip(raw));
        } else {
          // A value-less switch written with "=" takes a truth word, so "--x=no" stores false.
          const bool value = truth_value(name, raw);
          slot(out, key, value) = value;
        }
      }
      ++i;
      continue;
    }
    const env::CliDirective* row = row_of(body, cli_spec);
    if (row == nullptr) {
      ++i;
      continue;
    }
    const std::string key = _flag_to_issue_key(body, cli_spec);
    if (!row->accept_value) {
      slot(out, key, true) = true;
      ++i;
      continue;
    }
    // A next token starting with "-" counts as missing, even a single "-" or a negative number
    // such as "-1".
    if (i + 1 >= argv.size() || argv[i + 1].starts_with("-"))
      throw std::invalid_argument("Missing value for --" + body);
    store_value(out, body, *row, key, argv[i + 1]);
    // Consumes both the option and its value.
    i += 2;
  }
  return out;
}

nlohmann::ordered_json to_json(const Switches& switches) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : switches) {
    std::visit(
        [&, &key = key](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // Enum members are stored by name; bool, text and lists go through nlohmann's own
          // conversions to boolean, string and array.
          if constexpr (std::is_same_v<V, ThinkingLevel> || std::is_same_v<V, LlmFamily>) {
            out[key] = std::string(enum_name(v));
          } else {
            out[key] = v;
          }
        },
        value);
  }
  return out;
}

}  // namespace quarvo::split_objective_switches
