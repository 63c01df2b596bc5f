#pragma once

// The system's fixed settings: file names, cloud-call settings, billing
// defaults, limits, thresholds, time-outs and the goal-directive tables.
// Times are in seconds, money in dollars, model input in tokens, text lengths
// in characters. Relative paths use "/" and are taken from the project root.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <spdlog/common.h>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::env {

// Files and directories.
inline constexpr std::string_view QUARVO_DIR = ".quarvo";
inline constexpr std::string_view PROJECT_RC_FILE = ".quarvorc";
inline constexpr std::string_view PROJECT_IGNORE_FILE = ".quarvoignore";
inline constexpr std::string_view USER_SETTINGS_FILE = ".quarvo.json";
inline constexpr std::string_view LOG_FILE = "quarvo.log";
inline constexpr std::string_view TOOL_CALL_LOG_FILE = "tool_call.log";
inline constexpr std::string_view SUMMARIES_DB = ".quarvo/codebase_index.sqlite";
inline constexpr std::string_view LAST_GOAL_FILE = ".quarvo/last_goal.md";
inline constexpr std::string_view LAST_PROPOSAL_FILE = ".quarvo/last_proposal.md";
inline constexpr std::string_view PREV_GOAL_CONTEXT_FILE = ".quarvo/prev_goal_context.md";

// Logging.
inline constexpr spdlog::level::level_enum LOGGING_LEVEL = spdlog::level::info;

// Cloud calls. A cloud function is called at API_VERSION + "_" + its name.
inline constexpr std::string_view API_VERSION = "v1_19";
inline constexpr std::string_view AUTH_HEADER_NAME = "X-Quarvo-Auth-Key";
inline constexpr std::string_view ENCRYPTION_HEADER_NAME = "X-Quarvo-Encrypted";
inline constexpr int LOGIN_TIMEOUT_SECONDS = 300;
// Deployment values supplied at build time (empty unless the build sets them).
extern const std::string_view ENCRYPTED_AUTH_KEY;
extern const std::string_view SEALED_BOX_SERVER_PUBLIC_KEY_B64;
extern const std::string_view GA_MEASUREMENT_ID;
// Base address of the package index's JSON API (no trailing slash), asked for newer releases.
extern const std::string_view PACKAGE_INDEX_URL;

// Billing.
inline constexpr double MIN_BALANCE = 0.2;
inline constexpr int MIN_CHARGE = 5;
inline constexpr int DEFAULT_CHARGE_AMOUNT = 10;
inline constexpr int DEFAULT_TRIGGER_BALANCE = 2;
inline constexpr int AUTO_CHARGE_COOLDOWN_SECONDS = 3600;
inline constexpr int AUTO_TOPUP_WAIT_TIMEOUT_SECONDS = 120;
inline constexpr int AUTO_CHARGE_STALE_SECONDS = 300;
inline constexpr int DEV_RATE = 50;
inline constexpr double GOOGLE_SEARCH_COST = 0.05;
inline constexpr double OPENAI_SEARCH_COST = 0.02;

// Model calls, tools and summaries.
extern const int MAX_AI_WORKERS;  // the processor count, but at least 10
inline constexpr double HEADROOM_PERCENT = 0.3;
inline constexpr int MAX_TOOL_CALLS = 1000;
inline constexpr int TOOL_OUTPUT_CHAR_LIMIT = 50000;
inline constexpr int PROXY_TIMEOUT = 1800;
inline constexpr int MCP_TIMEOUT_SECONDS = 300;
inline constexpr int FILE_CHUNK_TOKEN_LIMIT = 80000;
inline constexpr int FILE_BATCH_TOKEN_LIMIT = 10000;
inline constexpr int CHAT_TOKEN_THRESHOLD = 100000;
inline constexpr double CHAT_COMPACTION_PERCENT = 0.2;
inline constexpr int CHAT_MIN_MESSAGES = 10;

// Goal workflow.
inline constexpr int MAX_CLARIFICATION_ROUNDS = 5;
inline constexpr std::string_view CATCH_ALL_QUESTION = "Is there anything else you'd like to add?";
inline constexpr std::string_view DEFAULT_CLARIFICATION_ANSWER = "Implementer to decide";
inline constexpr std::string_view DEFAULT_CATCH_ALL_ANSWER = "No";
inline constexpr int AUTO_CHECKPOINT_THRESHOLD = 100;
inline constexpr int DEV_TIME_THINKING_TRANSITION = 16;
inline constexpr int SUBTASKS_TRANSITION_TIME = 16;
inline constexpr int MAX_EPIC_LENGTH = 2000;

// ---------------------------------------------------------------------------
// Goal directives: "#name" or "#name(argument)" in goal text, "--name" on the
// command line. Both tables are keyed by the directive's name, in table order.

// A fixed table of (name, value) rows with lookup by name.
template <class V, std::size_t N>
struct NamedTable {
  std::array<std::pair<std::string_view, V>, N> rows;

  constexpr auto begin() const { return rows.begin(); }
  constexpr auto end() const { return rows.end(); }
  constexpr std::size_t size() const { return N; }
  // The value for `name`, or null when the table has no such row.
  constexpr const V* find(std::string_view name) const {
    for (const auto& row : rows) {
      if (row.first == name) {
        return &row.second;
      }
    }
    return nullptr;
  }
  constexpr bool contains(std::string_view name) const { return find(name) != nullptr; }
};

struct CliDirective {
  std::string_view desc;
  bool accept_value;
  std::string_view value_desc;  // empty when the directive takes no argument
  bool repeatable;              // several occurrences collect their arguments in a list
  std::string_view issue_key;   // the issue key it sets when given on the command line
};

inline constexpr NamedTable<CliDirective, 14> CLI_DIRECTIVES{{{
    {"full-auto", {"Fully automatic execution; no user input required", false, "", false, "full_auto"}},
    {"yolo", {"Execute any shell command without requesting user permission", false, "", false, "yolo"}},
    {"thinking", {"Set thinking level: more|fast", true, "level", false, "thinking"}},
    {"llm-family", {"Set LLM family: openai|gemini|anthropic|xai", true, "family", false, "llm_family"}},
    {"commit", {"Commit changes to the local repo", false, "", false, "commit"}},
    {"no-commit", {"Don't commit changes to the local repo", false, "", false, "no_commit"}},
    {"clarify", {"Force goal clarification even in full-auto mode", false, "", false, "clarify"}},
    {"no-clarify", {"The goal will not be clarified", false, "", false, "no_clarify"}},
    {"test", {"Force tests to be run even if testing is not enabled", false, "", false, "test"}},
    {"no-test", {"Tests will not be run", false, "", false, "no_test"}},
    {"build", {"Build the project after goal completion", false, "", false, "build"}},
    {"no-build", {"The project will not be built", false, "", false, "no_build"}},
    {"focus", {"File(s) to focus on (reverse of ignore)", true, "glob_pattern", true, "focus"}},
    {"ignore", {"File(s) to ignore", true, "glob_pattern", true, "ignore"}},
}}};

// Regular expressions (Python `re` syntax) that find each directive in goal text.
inline constexpr NamedTable<std::string_view, 14> GOAL_DIRECTIVE_REGEX{{{
    {"full-auto", "#full-auto"},
    {"clarify", "#clarify"},
    {"no-clarify", "#no-clarify"},
    {"commit", "#commit"},
    {"no-commit", "#no-commit"},
    {"focus", R"re(#focus\([^)]*?\))re"},
    {"ignore", R"re(#ignore\([^)]*?\))re"},
    {"thinking", R"re(#thinking\([^)]*?\))re"},
    {"llm-family", R"re(#llm-family\([^)]*?\))re"},
    {"yolo", "#yolo"},
    {"build", "#build"},
    {"no-build", "#no-build"},
    {"test", "#test"},
    {"no-test", "#no-test"},
}}};

namespace detail {
// MAX_AI_WORKERS for a processor count (none when the system gives no count).
constexpr int max_ai_workers(std::optional<unsigned> processors) {
  return processors && *processors > 10 ? static_cast<int>(*processors) : 10;
}
}  // namespace detail

}  // namespace quarvo::env

QUARVO_EXPORT_END
