#pragma once

// The command reference: for each slash command, the Markdown text that the
// product README gives it under "## Command Reference". Loaded once at
// start-up into the session record's command_ref, which "/help <command>"
// prints from.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/live_context.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::manual_reference_reader {

// Yields the README's Markdown text, or none (or empty text) when there is none.
using ReadmeSource = std::function<aio::Task<std::optional<std::string>>()>;

// The command sections of `content`: "/command" (as the README spells it) ->
// the lines under its "### /command" heading up to the next one, joined with
// "\n" and trimmed. Only the first "## Command Reference" section counts; it
// ends at a line of three or more hyphens or a bare "##" line. None when the
// section heading is missing.
std::optional<OrderedMap<std::string>> parse_command_reference(std::string_view content);

// Fetches the README (through download_readme unless `source` is given),
// parses it and, once a section was found, replaces the session's command_ref
// by the new map in one assignment. Returns that map, or an empty one when
// nothing was downloaded or no section was found (command_ref is then left
// alone). Logs a warning for each of these outcomes and for a section without
// commands; errors of the download pass through.
aio::Task<OrderedMap<std::string>> manual_reference_reader(ReadmeSource source = {});

}  // namespace quarvo::manual_reference_reader

QUARVO_EXPORT_END
