#pragma once
// Markdown (CommonMark with GitHub's tables, task lists, strikethrough and autolinks) rendered
// to styled terminal rows.

#include <string>
#include <string_view>
#include <vector>

#include "platform/richtext/text.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace richtext {

// The rows of `markdown` laid out for `width` cells. A pure function of its arguments, so a
// caller re-renders when the width changes. Blocks are separated by one empty row.
std::vector<Line> render_markdown(std::string_view markdown, int width);

// Decodes one character reference as written in HTML ("&amp;", "&#233;", "&#x1F600;"); the
// text itself when it names no known character. Invalid code points give U+FFFD.
std::string decode_entity(std::string_view reference);

}  // namespace richtext

QUARVO_EXPORT_END
