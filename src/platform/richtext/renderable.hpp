#pragma once
// Something that lays itself out as styled rows for a given width, e.g. an entry of a log.

#include <functional>
#include <string>
#include <vector>

#include "platform/richtext/text.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace richtext {

using Renderable = std::function<std::vector<Line>(int width)>;

// Styled text, wrapped to the width.
Renderable renderable_text(Text text);

// Markdown source, rendered for the width (see render_markdown).
Renderable renderable_markdown(std::string markdown);

}  // namespace richtext

QUARVO_EXPORT_END
