#pragma once

// HTML to Markdown, on the gumbo HTML5 parser.
//
// Headings become "#" lines, paragraphs and other blocks are separated by an
// empty line, links and images keep their targets, lists nest by indentation,
// <pre> becomes a fenced code block (its language from a "language-" or
// "lang-" class), <code> elsewhere inline code, tables GitHub tables, and
// <strong>/<b>, <em>/<i> and <del>/<s> emphasis. Text is taken as the parser
// decodes it (character references included), with runs of white space
// collapsed outside code blocks; it is not escaped. Scripts, styles, the head,
// forms' controls, embedded objects, templates and elements marked hidden
// leave nothing.

#include <string>
#include <string_view>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace html2md {

// The Markdown of a whole HTML document (UTF-8). Raises std::runtime_error
// when the parser gives no document.
std::string convert(std::string_view html);

// `text` with its HTML character references (named, decimal and hexadecimal)
// decoded as the HTML5 rules decode them in text, everything else unchanged.
std::string decode_character_references(std::string_view text);

}  // namespace html2md

QUARVO_EXPORT_END
