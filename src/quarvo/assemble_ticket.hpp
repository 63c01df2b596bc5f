#pragma once

// The issue record of a goal from the text the user typed, and the goal
// directives in that text: "#name" switches and "#name(argument)" values,
// recognised in any letter case, read, validated and removed so that only the
// goal itself remains.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/visibility.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/issue_record.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::assemble_ticket {

// Directive name (without "#") and the text of the pattern that finds it.
using DirectivePatterns = std::span<const std::pair<std::string_view, std::string_view>>;

// The directives of a goal text and the goal without them.
struct ParsedInput {
  std::string goal;  // the input with every directive removed, trimmed
  bool full_auto = false;
  bool commit = false;
  bool no_commit = false;
  ThinkingLevel thinking = ThinkingLevel::DEFAULT;     // the last valid #thinking value
  std::optional<LlmFamily> llm_family = std::nullopt;  // the last valid #llm-family value
  std::vector<std::string> focus = {};                 // #focus arguments in order, each once
  std::vector<std::string> ignore = {};                // #ignore arguments in order, repeats kept
  std::vector<std::string> directives = {};            // every directive exactly as typed, in order
  bool clarify = false;
  bool no_clarify = false;
  bool yolo = false;
  bool test = false;
  bool no_test = false;
  bool build = false;
  bool no_build = false;
};

// A new issue record for the goal text `user_input`. Invalid #thinking and
// #llm-family values print a yellow warning and keep the default.
Issue assemble_ticket(std::string_view user_input);

// The directives of `user_input` and the goal without them.
ParsedInput parse_user_input(std::string_view user_input);

// True when "#" and `directive` occur anywhere in `text`, letter case ignored
// (so "#testing" holds "#test").
bool has_directive(std::string_view text, std::string_view directive);

// The arguments of every "#directive(argument)" in `text`, trimmed, blank ones
// left out. An argument ends at the first closing parenthesis.
std::vector<std::string> extract_patterns(std::string_view text, std::string_view directive);

// The thinking level named last among `patterns` (any letter case); a warning
// for each value that names none.
std::optional<ThinkingLevel> process_thinking(const std::vector<std::string>& patterns);

// The model family named last among `patterns` (trimmed, any letter case;
// blank values skipped); a warning for each value that names none.
std::optional<LlmFamily> process_llm_family(const std::vector<std::string>& patterns);

// `text` with every match of each pattern removed, letter case ignored, in the
// given order, trimming the text after each pattern. Callers pass
// env::GOAL_DIRECTIVE_REGEX.rows. Throws std::invalid_argument for a pattern
// that does not compile.
std::string strip_all_directives(std::string_view text, DirectivePatterns directives);

}  // namespace quarvo::assemble_ticket

QUARVO_EXPORT_END
