/*
 * Turns styled text or Markdown source into closures that own their input and lay it out again for
 * each width passed.
 */
#include "platform/richtext/renderable.hpp"

#include <utility>

#include "platform/richtext/markdown.hpp"

namespace richtext {

Renderable renderable_text(Text text) {
  return [text = std::move(text)](int width) { return wrap(text, width); };
}

Renderable renderable_markdown(std::string markdown) {
  return [markdown = std::move(markdown)](int width) { return render_markdown(markdown, width); };
}

}  // namespace richtext
