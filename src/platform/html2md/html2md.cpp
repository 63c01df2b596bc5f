/*
 * Converts HTML to Markdown by parsing it with gumbo into a tree owned by an arena and walking
 * that tree with Renderer. Renderer splits each element's children into block output (headings,
 * paragraphs, code blocks, quotes, lists, tables) and runs of inline text, which finish_inline
 * collapses before the blocks are joined with blank lines. A <br> becomes a private control byte
 * that survives white-space collapsing and only turns into a Markdown line break at the end. Past
 * MAX_DEPTH, subtrees fall back to iterative plain-text extraction, and convert refuses input
 * whose estimated nesting exceeds MAX_NESTING before parsing it. decode_character_references
 * reuses the same parser to decode entities inside a title element.
 */
#include "platform/html2md/html2md.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <unordered_set>
#include <vector>

namespace html2md {
namespace {

// Every block the parser allocates, so that the whole tree is freed at once
// (gumbo frees a tree recursively, which a deeply nested page would overflow).
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // Frees every block still recorded, so the tree is released without walking it; blocks already
  // returned through deallocate were erased from the set and are not freed twice.
  ~Arena() {
    for (void* p : blocks_) std::free(p);
  }

  // A zero-byte request is made one byte so that a real block is returned and recorded. When
  // malloc fails, null is returned and nothing is recorded.
  static void* allocate(void* self, size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p) static_cast<Arena*>(self)->blocks_.insert(p);
    return p;
  }
  // Only pointers this arena handed out and still holds are freed; null and unknown pointers are
  // ignored.
  static void deallocate(void* self, void* p) {
    if (p && static_cast<Arena*>(self)->blocks_.erase(p)) std::free(p);
  }

 private:
  std::unordered_set<void*> blocks_;
};

// A parsed document, freed with its arena.
class Document {
 public:
  // With the default GUMBO_TAG_LAST the input is parsed as a whole document; any other tag parses
  // it as a fragment inside that element. The arena reaches the callbacks as their `self` argument
  // through userdata.
  explicit Document(std::string_view html, GumboTag fragment = GUMBO_TAG_LAST) {
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::deallocate;
    options.userdata = &arena_;
    options.max_errors = 0;
    options.fragment_context = fragment;
    output_ = gumbo_parse_with_options(&options, html.data(), html.size());
    // The output is never handed back to gumbo for destruction; the arena's destructor releases it
    // together with the tree.
    if (!output_ || !output_->root) throw std::runtime_error("the HTML parser gave no document");
  }
  const GumboNode* root() const { return output_->root; }

 private:
  // Declared before output_, so the arena already exists when the constructor body parses into it.
  Arena arena_;
  GumboOutput* output_ = nullptr;
};

// Below this depth a subtree is taken as plain text, without recursion.
constexpr int MAX_DEPTH = 200;

// The parser's time grows with the square of the nesting depth: a document
// whose tags may nest deeper than this is refused.
constexpr long MAX_NESTING = 4096;

// Elements that hold nothing or that the parser closes when a sibling starts.
bool self_closing(std::string_view name) {
  // Void elements, plus elements whose end tag may be left out. Their end tags cannot be counted
  // on, so nesting_estimate does not count them at all.
  static constexpr std::string_view names[] = {
      "area",  "base",   "br",       "col",   "embed", "hr",    "img", "input", "link",    "meta",
      "param", "source", "track",    "wbr",   "p",     "li",    "dt",  "dd",    "tr",      "td",
      "th",    "option", "optgroup", "thead", "tbody", "tfoot", "rt",  "rp",    "colgroup"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// An upper estimate of how deep the tags of `html` nest, from its start and end tags.
long nesting_estimate(std::string_view html) {
  // Counts each start tag as one level deeper and each end tag as one level shallower, and keeps
  // the maximum. Because unclosed tags are never subtracted, the result can only overstate the
  // depth. Example: "<div><p>x</div>" counts div (1), skips p, and closes div (0), so it returns
  // 1.
  long depth = 0, deepest = 0;
  // The loop stops at a '<' that is the last byte, because there is nothing after it to read.
  for (size_t i = html.find('<'); i != std::string_view::npos && i + 1 < html.size(); i = html.find('<', i + 1)) {
    const bool closing = html[i + 1] == '/';
    size_t start = i + (closing ? 2 : 1), end = start;
    while (end < html.size() && std::isalnum(static_cast<unsigned char>(html[end]))) ++end;
    // Skips text such as "<!", "<?", "< " and "<1", which do not start with a letter after the
    // optional slash.
    if (end == start || !std::isalpha(static_cast<unsigned char>(html[start]))) continue;
    std::string name(html.substr(start, end - start));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (self_closing(name)) continue;
    const size_t gt = html.find('>', end);
    // A start tag written as "<x/>" opens no level.
    if (!closing && gt != std::string_view::npos && gt > 0 && html[gt - 1] == '/') continue;
    // Depth never falls below zero, so stray end tags cannot hide deeper nesting that comes later.
    depth = closing ? std::max(0L, depth - 1) : depth + 1;
    deepest = std::max(deepest, depth);
  }
  return deepest;
}

// Marks a hard line break inside inline text until white space is collapsed.
constexpr char HARD_BREAK = '\x01';

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

const char* attribute(const GumboNode* node, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a ? a->value : nullptr;
}

// Non-element nodes give GUMBO_TAG_UNKNOWN, so callers can compare tags without checking the node
// type first.
GumboTag tag_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE ? node->v.element.tag
                                                                               : GUMBO_TAG_UNKNOWN;
}

bool is_element(const GumboNode* node) { return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE; }

// Comments, template nodes and the listed non-text elements are dropped along with their whole
// subtree. Any `hidden` attribute counts whatever its value, but aria-hidden counts only when it
// is exactly "true".
bool invisible(const GumboNode* node) {
  if (node->type == GUMBO_NODE_COMMENT || node->type == GUMBO_NODE_TEMPLATE) return true;
  if (!is_element(node)) return false;
  switch (node->v.element.tag) {
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_META:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_MAP:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_NOEMBED:
      return true;
    default:
      break;
  }
  if (attribute(node, "hidden")) return true;
  const char* aria_hidden = attribute(node, "aria-hidden");
  return aria_hidden && std::string_view(aria_hidden) == "true";
}

// Decides whether blocks() starts a new block for a child, and whether an element met in inline
// text is padded with spaces.
bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HTML:
    case GUMBO_TAG_BODY:
    case GUMBO_TAG_ARTICLE:
    case GUMBO_TAG_SECTION:
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_HGROUP:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_P:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_DL:
    case GUMBO_TAG_DT:
    case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGURE:
    case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_MAIN:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_CENTER:
    case GUMBO_TAG_TABLE:
    case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET:
    case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_DETAILS:
    case GUMBO_TAG_SUMMARY:
      return true;
    default:
      return false;
  }
}

// The text of a subtree as it appears, without markup (iterative).
std::string plain_text(const GumboNode* node) {
  // Children are pushed in reverse so that they pop in document order. A <br> adds a newline, and
  // each nested block element adds a space so the words of adjacent blocks stay apart. The root
  // itself adds no space, and an invisible root yields "".
  std::string out;
  std::vector<const GumboNode*> stack{node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (invisible(n)) continue;
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
    } else if (is_element(n) || n->type == GUMBO_NODE_DOCUMENT) {
      const GumboVector& kids = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
      if (tag_of(n) == GUMBO_TAG_BR) out += '\n';
      if (n != node && is_block(tag_of(n))) out += ' ';
      for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    }
  }
  return out;
}

// Children of a document node or of an element node.
const GumboVector& children(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// Inline text with white space runs made one space, hard breaks made Markdown
// line breaks and the ends trimmed.
std::string finish_inline(std::string_view raw) {
  // Collapses white space first and expands breaks second. Example: "  a \x01 b " becomes "a\x01b"
  // (a space next to a break is dropped), and then "a  \nb".
  std::string collapsed;
  bool space = false;
  for (char c : raw) {
    if (is_space(c)) {
      space = true;
      continue;
    }
    if (c == HARD_BREAK) {
      collapsed += HARD_BREAK;
      space = false;
      continue;
    }
    if (space && !collapsed.empty() && collapsed.back() != HARD_BREAK) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  while (!collapsed.empty() && collapsed.back() == HARD_BREAK) collapsed.pop_back();
  // Leading and trailing breaks are removed, so a block never starts or ends with a line break.
  size_t first = collapsed.find_first_not_of(HARD_BREAK);
  collapsed.erase(0, first == std::string::npos ? collapsed.size() : first);
  std::string out;
  for (char c : collapsed) {
    if (c == HARD_BREAK) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      // Two trailing spaces and a newline form a Markdown hard line break.
      out += "  \n";
    } else {
      out += c;
    }
  }
  return out;
}

// The longest run of `c` in `s`.
size_t longest_run(std::string_view s, char c) {
  size_t best = 0, run = 0;
  for (char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Puts `first` before the first line and `rest` before every later line; empty lines get no
// prefix. Example: ("a\n\nb", "- ", "  ") gives "- a\n\n  b".
std::string indent_lines(std::string_view text, std::string_view first, std::string_view rest) {
  std::string out;
  bool at_start = true;
  bool first_line = true;
  for (char c : text) {
    if (at_start) {
      if (c != '\n') out += first_line ? first : rest;
      at_start = false;
    }
    out += c;
    if (c == '\n') {
      at_start = true;
      first_line = false;
    }
  }
  return out;
}

// Example: "a\n\nb" first becomes "> a\n> \n> b" and then "> a\n>\n> b".
std::string quote_lines(std::string_view text) {
  std::string out = "> ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "> ";
  }
  // Empty quoted lines carry no trailing blank.
  std::string cleaned;
  for (size_t i = 0; i < out.size(); ++i) {
    // Drops a space that follows '>' when the space ends a line or the whole text.
    if (out[i] == ' ' && i > 0 && out[i - 1] == '>' && (i + 1 == out.size() || out[i + 1] == '\n')) continue;
    cleaned += out[i];
  }
  return cleaned;
}

// Holds no state. Its methods recurse into one another and pass along a depth that grows with each
// level; past MAX_DEPTH they switch to plain_text.
class Renderer {
 public:
  // The blocks of `node`'s children, joined by `separator`.
  std::string blocks(const GumboNode* node, int depth, std::string_view separator = "\n\n") {
    std::vector<std::string> out;
    std::string run;
    auto flush = [&] {
      std::string text = finish_inline(run);
      if (!text.empty()) out.push_back(std::move(text));
      run.clear();
    };
    const GumboVector& kids = children(node);
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(kids.data[i]);
      if (invisible(child)) continue;
      if (is_element(child) && is_block(tag_of(child))) {
        flush();
        std::string b = block(child, depth + 1);
        if (!b.empty()) out.push_back(std::move(b));
      } else {
        run += inline_text(child, depth + 1);
      }
    }
    flush();
    std::string joined;
    for (const std::string& b : out) {
      if (!joined.empty()) joined += separator;
      joined += b;
    }
    return joined;
  }

 private:
  std::string block(const GumboNode* node, int depth) {
    if (depth > MAX_DEPTH) return finish_inline(plain_text(node));
    const GumboTag tag = tag_of(node);
    switch (tag) {
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        std::string text = finish_inline(inline_children(node, depth));
        // A heading must stay on one line, so its line breaks become spaces.
        std::replace(text.begin(), text.end(), '\n', ' ');
        if (text.empty()) return {};
        // Relies on H1 to H6 being consecutive in GumboTag; H3 gives "### ".
        return std::string(static_cast<size_t>(tag - GUMBO_TAG_H1 + 1), '#') + " " + text;
      }
      case GUMBO_TAG_P:
        return finish_inline(inline_children(node, depth));
      case GUMBO_TAG_HR:
        return "---";
      case GUMBO_TAG_PRE:
      case GUMBO_TAG_LISTING:
      case GUMBO_TAG_XMP:
      case GUMBO_TAG_PLAINTEXT:
        // Code blocks take no depth because plain_text does not recurse.
        return code_block(node);
      case GUMBO_TAG_BLOCKQUOTE: {
        std::string inner = blocks(node, depth);
        return inner.empty() ? std::string() : quote_lines(inner);
      }
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
      case GUMBO_TAG_MENU:
      case GUMBO_TAG_DIR:
        return list(node, depth, tag == GUMBO_TAG_OL);
      case GUMBO_TAG_TABLE:
        return table(node, depth);
      default:
        // Any other block element, such as div, section or li, passes its children through as
        // blocks.
        return blocks(node, depth);
    }
  }

  // Every <li> becomes its blocks joined by single newlines, marked with "- " or "N. ", and its
  // later lines are indented by the width of the marker. Example: start="3" and the item "a\nb"
  // give "3. a\n   b". An empty item renders as a bare "-" or "N.".
  std::string list(const GumboNode* node, int depth, bool ordered) {
    long number = 1;
    // The start attribute is read only for ordered lists; strtol gives 0 for text with no leading
    // digits.
    if (const char* start = attribute(node, "start"); ordered && start) number = std::strtol(start, nullptr, 10);
    std::string out;
    const GumboVector& kids = children(node);
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(kids.data[i]);
      if (invisible(child)) continue;
      std::string item;
      if (tag_of(child) == GUMBO_TAG_LI) {
        item = blocks(child, depth + 1, "\n");
      } else if (is_element(child) && is_block(tag_of(child))) {
        // A block placed directly in a list is indented two spaces, gets no marker and does not
        // advance the numbering.
        item = block(child, depth + 1);  // a list nested straight in a list
        if (!item.empty()) {
          if (!out.empty()) out += '\n';
          out += indent_lines(item, "  ", "  ");
        }
        continue;
      } else {
        continue;  // white space between items
      }
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      if (!out.empty()) out += '\n';
      out += indent_lines(item.empty() ? std::string(" ") : item, marker, std::string(marker.size(), ' '));
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    return out;
  }

  // The final newline is removed because the closing fence supplies one. The fence has at least
  // three backticks and is longer than any run inside, so a body holding "```" gets "````".
  std::string code_block(const GumboNode* node) {
    std::string text = plain_text(node);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::string language = code_language(node);
    const GumboVector& kids = children(node);
    // The language is taken from the block's own class first, otherwise from the first <code>
    // child that names one.
    for (unsigned i = 0; language.empty() && i < kids.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(kids.data[i]);
      if (tag_of(child) == GUMBO_TAG_CODE) language = code_language(child);
    }
    std::string fence(std::max<size_t>(3, longest_run(text, '`') + 1), '`');
    return fence + language + "\n" + text + "\n" + fence;
  }

  // Returns the rest of the first class token that starts with "language-" or "lang-" and has more
  // after the prefix. Example: "x language-py" gives "py".
  static std::string code_language(const GumboNode* node) {
    const char* cls = attribute(node, "class");
    if (!cls) return {};
    std::string_view classes(cls);
    size_t pos = 0;
    while (pos < classes.size()) {
      size_t end = classes.find_first_of(" \t\n", pos);
      if (end == std::string_view::npos) end = classes.size();
      std::string_view c = classes.substr(pos, end - pos);
      for (std::string_view prefix : {std::string_view("language-"), std::string_view("lang-")}) {
        if (c.starts_with(prefix) && c.size() > prefix.size()) return std::string(c.substr(prefix.size()));
      }
      pos = end + 1;
    }
    return {};
  }

  // Collects rows in document order, either directly under the table or inside thead, tbody or
  // tfoot; rows of nested tables are not reached.
  void collect_rows(const GumboNode* node, std::vector<const GumboNode*>& rows) {
    const GumboVector& kids = children(node);
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(kids.data[i]);
      GumboTag tag = tag_of(child);
      if (tag == GUMBO_TAG_TR) rows.push_back(child);
      if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) collect_rows(child, rows);
    }
  }

  // The first collected row becomes the header row whatever its cells are, and shorter rows are
  // padded to the widest row. Cell pipes are escaped and cell line breaks become spaces. Example:
  // rows [a,b] and [c] give "| a | b |\n| --- | --- |\n| c | |".
  std::string table(const GumboNode* node, int depth) {
    std::vector<const GumboNode*> rows;
    collect_rows(node, rows);
    std::vector<std::vector<std::string>> cells;
    size_t columns = 0;
    for (const GumboNode* row : rows) {
      std::vector<std::string> line;
      const GumboVector& kids = children(row);
      for (unsigned i = 0; i < kids.length; ++i) {
        const auto* cell = static_cast<const GumboNode*>(kids.data[i]);
        if (tag_of(cell) != GUMBO_TAG_TD && tag_of(cell) != GUMBO_TAG_TH) continue;
        // depth + 2 counts the row level and the cell level.
        std::string text = finish_inline(inline_children(cell, depth + 2));
        std::string escaped;
        for (char c : text) {
          if (c == '|')
            escaped += "\\|";
          else if (c == '\n')
            escaped += ' ';
          else
            escaped += c;
        }
        while (!escaped.empty() && escaped.back() == ' ') escaped.pop_back();
        line.push_back(std::move(escaped));
      }
      columns = std::max(columns, line.size());
      cells.push_back(std::move(line));
    }
    std::string caption;
    const GumboVector& kids = children(node);
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(kids.data[i]);
      // When there are several captions, the last one wins.
      if (tag_of(child) == GUMBO_TAG_CAPTION) caption = finish_inline(inline_children(child, depth + 1));
    }
    // A table without cells renders as its caption alone, which may be empty; blocks() then drops
    // it.
    if (columns == 0) return caption;
    auto render_row = [&](const std::vector<std::string>& line) {
      std::string out = "|";
      for (size_t c = 0; c < columns; ++c) out += c < line.size() && !line[c].empty() ? " " + line[c] + " |" : " |";
      return out;
    };
    std::string out = caption.empty() ? std::string() : caption + "\n\n";
    out += render_row(cells.front()) + "\n|";
    for (size_t c = 0; c < columns; ++c) out += " --- |";
    for (size_t r = 1; r < cells.size(); ++r) out += "\n" + render_row(cells[r]);
    return out;
  }

  // Concatenates the inline renderings of all children without collapsing white space; callers
  // finish the result.
  std::string inline_children(const GumboNode* node, int depth) {
    std::string out;
    const GumboVector& kids = children(node);
    for (unsigned i = 0; i < kids.length; ++i)
      out += inline_text(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
    return out;
  }

  // `inner` wrapped in `mark` on both sides, the white space at its ends kept outside.
  static std::string wrap(std::string_view inner, std::string_view mark) {
    std::string_view core = trim(inner);
    if (core.empty()) return std::string(inner.empty() ? "" : " ");
    std::string out;
    if (is_space(inner.front())) out += ' ';
    out += mark;
    out += core;
    out += mark;
    if (is_space(inner.back())) out += ' ';
    return out;
  }

  // Literal 0x01 bytes in text are removed, so only <br> can create a hard break. Node types other
  // than text and element yield nothing.
  std::string inline_text(const GumboNode* node, int depth) {
    if (invisible(node)) return {};
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE: {
        std::string text = node->v.text.text;
        std::erase(text, HARD_BREAK);
        return text;
      }
      case GUMBO_NODE_ELEMENT:
        break;
      default:
        return {};
    }
    if (depth > MAX_DEPTH) return plain_text(node);
    switch (tag_of(node)) {
      case GUMBO_TAG_BR:
        return std::string(1, HARD_BREAK);
      case GUMBO_TAG_STRONG:
      case GUMBO_TAG_B:
        return wrap(inline_children(node, depth), "**");
      case GUMBO_TAG_EM:
      case GUMBO_TAG_I:
        return wrap(inline_children(node, depth), "*");
      case GUMBO_TAG_DEL:
      case GUMBO_TAG_S:
      case GUMBO_TAG_STRIKE:
        return wrap(inline_children(node, depth), "~~");
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT: {
        // Line breaks are removed, since a code span must stay on one line. The fence is one
        // backtick longer than the longest run inside, and content that starts or ends with a
        // backtick is padded. Example: "`x" gives "`` `x ``".
        std::string text = finish_inline(plain_text(node));
        std::erase(text, '\n');
        if (text.empty()) return {};
        std::string fence(longest_run(text, '`') + 1, '`');
        bool pad = text.front() == '`' || text.back() == '`';
        return fence + (pad ? " " : "") + text + (pad ? " " : "") + fence;
      }
      case GUMBO_TAG_A: {
        std::string text = finish_inline(inline_children(node, depth));
        const char* href = attribute(node, "href");
        std::string_view target = href ? trim(href) : std::string_view();
        // A link with no target, or with a javascript: target, keeps only its text; a link with no
        // text is dropped.
        if (target.empty() || target.starts_with("javascript:")) return text;
        if (text.empty()) return {};
        std::string out = "[" + text + "](";
        // Spaces and parentheses are percent-encoded so the destination cannot end early. Example:
        // "a b(1)" becomes "a%20b%281%29".
        for (char c : target) {
          if (c == ' ')
            out += "%20";
          else if (c == '(')
            out += "%28";
          else if (c == ')')
            out += "%29";
          else
            out += c;
        }
        return out + ")";
      }
      case GUMBO_TAG_IMG: {
        const char* src = attribute(node, "src");
        // An image with no src, or an empty one, is dropped; its alt text is collapsed like inline
        // text.
        if (!src || !*src) return {};
        const char* alt = attribute(node, "alt");
        return "![" + finish_inline(alt ? alt : "") + "](" + std::string(trim(src)) + ")";
      }
      default:
        // A block element reached inside inline text is rendered as blocks and padded with spaces.
        // When the enclosing run is finished, its line breaks collapse into spaces.
        if (is_block(tag_of(node))) return " " + blocks(node, depth) + " ";
        return inline_children(node, depth);
    }
  }
};

}  // namespace

// The nesting check runs before parsing because the parser's time is quadratic in depth. Both that
// check and Document throw std::runtime_error.
std::string convert(std::string_view html) {
  if (nesting_estimate(html) > MAX_NESTING) throw std::runtime_error("the HTML nests too deeply to convert");
  Document doc(html);
  Renderer renderer;
  return renderer.blocks(doc.root(), 0);
}

std::string decode_character_references(std::string_view text) {
  // The parser decodes references in a title's text without taking any markup there.
  std::string wrapped = "<title>";
  wrapped += text;
  wrapped += "</title>";
  // Parsed as a fragment in head context. The search below returns the text children of the first
  // title it finds, or the input unchanged if no title is found.
  Document doc(wrapped, GUMBO_TAG_HEAD);
  std::vector<const GumboNode*> stack{doc.root()};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (tag_of(n) == GUMBO_TAG_TITLE) {
      std::string out;
      const GumboVector& kids = children(n);
      for (unsigned i = 0; i < kids.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(kids.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) out += child->v.text.text;
      }
      return out;
    }
    if (is_element(n) || n->type == GUMBO_NODE_DOCUMENT) {
      const GumboVector& kids = children(n);
      for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    }
  }
  return std::string(text);
}

}  // namespace html2md
