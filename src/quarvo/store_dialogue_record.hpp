#pragma once

// The chat transcript writer. A transcript is a Markdown file in the project
// directory with one block per message: "### " + heading + "\n" + content +
// "\n", the blocks joined with "\n". The heading is User for "user", Quarvo for
// "assistant" and "quarvo", Message without a role, else the role capitalised.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo {

// Writes `messages` ({"role": ..., "content": ...} maps) as a transcript to
// <project root>/.quarvo/<name> and prints the green "Chat transcript saved
// to: <path>" line. Without a name (none or empty) the name is
// chat_transcript_<local %Y-%m-%d_%H-%M-%S>.md; a name without extension gets
// ".md". The project directory is created when missing. A failure is logged
// on the root log and nothing is printed; only cancellation is raised.
aio::Task<void> store_dialogue_record(std::vector<nlohmann::ordered_json> messages,
                                      std::optional<std::string> filename = std::nullopt);

namespace detail {
// The transcript text of `messages`. Raises for a message that is not a map
// or whose role or content is neither text nor null.
std::string transcript_text(const std::vector<nlohmann::ordered_json>& messages);
// The file name for a given name (none or empty: the default name at the current local time).
std::string transcript_file_name(const std::optional<std::string>& filename);
}  // namespace detail

}  // namespace quarvo

QUARVO_EXPORT_END
