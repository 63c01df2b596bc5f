/*
 * Renders Markdown as styled terminal lines in two passes. md4c parses the sanitized source in
 * GitHub dialect and calls Builder's static callbacks, which build a Node tree: inline Text on
 * paragraphs, headings and cells, and raw text on code and HTML blocks. render then walks the tree
 * recursively, handing each block a width. Containers prefix their children's lines with a quote
 * bar, a list marker or indentation, and tables size their columns with fit_columns. Text that
 * md4c cannot parse is wrapped as plain text.
 */
#include "platform/richtext/markdown.hpp"

#include <md4c.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>

#include "platform/pytext/utf8.hpp"
#include "platform/richtext/width.hpp"

namespace richtext {
namespace {

struct Entity {
  std::string_view name;
  std::string_view text;
};

// decode_entity binary-searches this array, so the entries must stay sorted by name.
constexpr Entity ENTITIES[] = {
#include "platform/richtext/entities.inc"
};

// Containers nested deeper than this are flattened into their ancestor, which bounds both the
// indentation and the recursion of the layout.
constexpr std::size_t MAX_NESTING = 24;

// ---- Look ----

Style heading_style(int level) {
  // Levels 1 to 5 each get their own look; level 6 and anything else are dim italic.
  Style s;
  switch (level) {
    case 1:
      s.bold = s.underline = true;
      break;
    case 2:
      s.bold = true;
      break;
    case 3:
      s.bold = s.italic = true;
      break;
    case 4:
      s.underline = true;
      break;
    case 5:
      s.italic = true;
      break;
    default:
      s.dim = s.italic = true;
      break;
  }
  return s;
}

Style code_block_style() {
  Style s;
  s.bg = Color::rgb(0x1e, 0x1e, 0x1e);
  return s;
}

Style code_span_style() {
  Style s;
  s.fg = Color::indexed(14);
  s.bg = Color::rgb(0x1e, 0x1e, 0x1e);
  return s;
}

Style link_style(std::string href) {
  Style s;
  s.fg = Color::indexed(4);
  s.underline = true;
  s.link = std::move(href);
  return s;
}

Style dim_style() {
  Style s;
  s.dim = true;
  return s;
}

Style bold_style() {
  Style s;
  s.bold = true;
  return s;
}

// List markers cycle by nesting depth: depth 0 and depth 3 both get the first bullet.
constexpr std::string_view BULLETS[] = {"\u2022", "\u25e6", "\u25aa"};
constexpr std::string_view QUOTE_BAR = "\u258c ";
constexpr std::string_view RULE = "\u2500";

// ---- Document tree ----

enum class Kind {
  Document,
  Quote,
  BulletList,
  OrderedList,
  Item,
  Rule,
  Heading,
  Code,
  Html,
  Paragraph,
  Table,
  TableHead,
  TableBody,
  Row,
  HeaderCell,
  Cell
};

struct Node {
  Kind kind;
  std::vector<std::unique_ptr<Node>> children;
  Text text;        // inline content of paragraphs, headings and cells
  std::string raw;  // verbatim content of code and HTML blocks
  int level = 0;    // heading level
  // start, delimiter and tight describe lists; task and checked describe items; align describes
  // table cells.
  unsigned start = 1;
  char delimiter = '.';
  bool tight = true;
  bool task = false;
  bool checked = false;
  MD_ALIGN align = MD_ALIGN_DEFAULT;

  explicit Node(Kind k) : kind(k) {}
};

bool is_container(MD_BLOCKTYPE type) {
  return type == MD_BLOCK_QUOTE || type == MD_BLOCK_UL || type == MD_BLOCK_OL || type == MD_BLOCK_LI;
}

bool holds_inline(Kind k) {
  return k == Kind::Paragraph || k == Kind::Heading || k == Kind::HeaderCell || k == Kind::Cell;
}

// A numeric character reference: NUL, surrogates and values beyond Unicode become U+FFFD.
void append_codepoint(std::string& out, char32_t cp) { pytext::append_utf8(out, cp == 0 ? 0xFFFD : cp); }

// md4c ends substr_offsets with an entry equal to size, so the loop stops there and each part runs
// to the next offset. NUL parts become U+FFFD and entity parts are decoded.
std::string attribute_text(const MD_ATTRIBUTE& attr) {
  std::string out;
  if (attr.text == nullptr) return out;
  for (int i = 0; attr.substr_offsets[i] < attr.size; ++i) {
    std::string_view part(attr.text + attr.substr_offsets[i], attr.substr_offsets[i + 1] - attr.substr_offsets[i]);
    switch (attr.substr_types[i]) {
      case MD_TEXT_NULLCHAR:
        out += REPLACEMENT;
        break;
      case MD_TEXT_ENTITY:
        out += decode_entity(part);
        break;
      default:
        out += part;
        break;
    }
  }
  return out;
}

// Builds the tree from md4c's callbacks. The events need not balance (md4c 0.4.8 ends an emphasis
// that follows a bare URL without having opened it): an end without its start is ignored, an end
// closes the spans opened inside its own, and a block closes the spans still open in it.
class Builder {
 public:
  // Nodes are owned by their parents' children vectors, so the stack_ pointers stay valid while
  // the tree grows.
  Node root{Kind::Document};

  // Every callback returns 0, so md4c never aborts the parse on the Builder's account.
  static int enter_block(MD_BLOCKTYPE type, void* detail, void* self) {
    static_cast<Builder*>(self)->enter(type, detail);
    return 0;
  }
  static int leave_block(MD_BLOCKTYPE, void*, void* self) {
    static_cast<Builder*>(self)->leave();
    return 0;
  }
  static int enter_span(MD_SPANTYPE type, void* detail, void* self) {
    static_cast<Builder*>(self)->open_span(type, detail);
    return 0;
  }
  static int leave_span(MD_SPANTYPE type, void*, void* self) {
    static_cast<Builder*>(self)->close_span(type);
    return 0;
  }
  static int text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    static_cast<Builder*>(self)->add_text(type, std::string_view(text, size));
    return 0;
  }

 private:
  struct OpenLink {
    std::string href;
    std::string shown;  // plain text of the link so far
  };
  struct OpenSpan {
    MD_SPANTYPE type;
    Style style;  // the combined style of the text inside it
  };

  std::vector<Node*> stack_{&root};
  // leave pops a node only when the matching enter pushed one, which keeps stack_ in step with
  // md4c's block events.
  std::vector<bool> pushed_;    // per entered block: whether it got a node of its own
  Node* loose_text_ = nullptr;  // paragraph made for text directly inside a container
  std::vector<OpenSpan> spans_;
  std::vector<OpenLink> links_;
  // Number of container nodes (quotes, lists, items) currently on stack_, compared against
  // MAX_NESTING.
  std::size_t containers_ = 0;

  Node& add_child(Kind kind) {
    Node* parent = stack_.back();
    parent->children.push_back(std::make_unique<Node>(kind));
    return *parent->children.back();
  }

  void enter(MD_BLOCKTYPE type, void* detail) {
    // A new block ends any loose paragraph, so text after a nested block starts a fresh paragraph
    // instead of joining the earlier one.
    loose_text_ = nullptr;
    // The document block and containers past the nesting limit get no node; their content attaches
    // to the nearest pushed ancestor.
    if (type == MD_BLOCK_DOC || (is_container(type) && containers_ >= MAX_NESTING)) {
      pushed_.push_back(false);
      return;
    }
    Kind kind = Kind::Paragraph;
    switch (type) {
      case MD_BLOCK_QUOTE:
        kind = Kind::Quote;
        break;
      case MD_BLOCK_UL:
        kind = Kind::BulletList;
        break;
      case MD_BLOCK_OL:
        kind = Kind::OrderedList;
        break;
      case MD_BLOCK_LI:
        kind = Kind::Item;
        break;
      case MD_BLOCK_HR:
        kind = Kind::Rule;
        break;
      case MD_BLOCK_H:
        kind = Kind::Heading;
        break;
      case MD_BLOCK_CODE:
        kind = Kind::Code;
        break;
      case MD_BLOCK_HTML:
        kind = Kind::Html;
        break;
      case MD_BLOCK_TABLE:
        kind = Kind::Table;
        break;
      case MD_BLOCK_THEAD:
        kind = Kind::TableHead;
        break;
      case MD_BLOCK_TBODY:
        kind = Kind::TableBody;
        break;
      case MD_BLOCK_TR:
        kind = Kind::Row;
        break;
      case MD_BLOCK_TH:
        kind = Kind::HeaderCell;
        break;
      case MD_BLOCK_TD:
        kind = Kind::Cell;
        break;
      default:
        kind = Kind::Paragraph;
        break;
    }
    Node& node = add_child(kind);
    switch (type) {
      case MD_BLOCK_UL:
        node.tight = static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight != 0;
        break;
      case MD_BLOCK_OL: {
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        node.tight = d->is_tight != 0;
        node.start = d->start;
        node.delimiter = d->mark_delimiter;
        break;
      }
      case MD_BLOCK_LI: {
        auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        node.task = d->is_task != 0;
        node.checked = node.task && (d->task_mark == 'x' || d->task_mark == 'X');
        break;
      }
      case MD_BLOCK_H:
        node.level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        node.align = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
        break;
      default:
        break;
    }
    if (is_container(type)) ++containers_;
    stack_.push_back(&node);
    pushed_.push_back(true);
  }

  void leave() {
    // Spans still open at a block's end are closed here, so styles and links never leak into the
    // next block.
    close_spans(0);
    loose_text_ = nullptr;
    // An unmatched leave_block with nothing entered is ignored.
    if (pushed_.empty()) return;
    bool pushed = pushed_.back();
    pushed_.pop_back();
    if (!pushed) return;
    Kind kind = stack_.back()->kind;
    // Only container kinds were counted on enter, so only they are uncounted here.
    if (kind == Kind::Quote || kind == Kind::BulletList || kind == Kind::OrderedList || kind == Kind::Item) {
      --containers_;
    }
    stack_.pop_back();
  }

  Style current_style() const { return spans_.empty() ? Style{} : spans_.back().style; }

  void open_span(MD_SPANTYPE type, void* detail) {
    Style s;
    switch (type) {
      case MD_SPAN_EM:
        s.italic = true;
        break;
      case MD_SPAN_STRONG:
        s.bold = true;
        break;
      case MD_SPAN_DEL:
        s.strike = true;
        break;
      case MD_SPAN_U:
        s.underline = true;
        break;
      case MD_SPAN_CODE:
        s = code_span_style();
        break;
      // Links and images both open an OpenLink that records the visible text (an image's alt
      // text), which close_link compares with the target.
      case MD_SPAN_A: {
        std::string href = attribute_text(static_cast<MD_SPAN_A_DETAIL*>(detail)->href);
        s = link_style(href);
        links_.push_back(OpenLink{std::move(href), {}});
        break;
      }
      case MD_SPAN_IMG: {
        std::string src = attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src);
        s = link_style(src);
        links_.push_back(OpenLink{std::move(src), {}});
        break;
      }
      default:
        break;
    }
    // The new span's style is layered over the enclosing one, so bold inside italic is both.
    spans_.push_back(OpenSpan{type, current_style().combine(s)});
  }

  void close_span(MD_SPANTYPE type) {
    // Searches from the innermost span outward; a close with no matching open span is ignored.
    for (std::size_t i = spans_.size(); i-- > 0;) {
      if (spans_[i].type == type) {
        close_spans(i);
        return;
      }
    }
  }

  // Closes the open spans from the `first` one on, innermost first.
  void close_spans(std::size_t first) {
    while (spans_.size() > first) {
      MD_SPANTYPE type = spans_.back().type;
      spans_.pop_back();
      // Each link or image span owns exactly one OpenLink entry, so the two stacks pop together.
      if (type == MD_SPAN_A || type == MD_SPAN_IMG) close_link();
    }
  }

  void close_link() {
    OpenLink link = std::move(links_.back());
    links_.pop_back();
    // An empty target adds nothing, and the link text stays as shown.
    if (link.href.empty()) return;
    Style style = current_style().combine(link_style(link.href));
    // A link or image with no visible text shows its target in place of the text.
    if (link.shown.empty()) {
      append_inline(link.href, style);
      return;
    }
    const std::string& h = link.href;
    // The target is not repeated when it equals the shown text, bare or behind one of these
    // schemes: shown x with target mailto:x gets no suffix.
    for (std::string_view scheme : {"", "mailto:", "http://", "https://"}) {
      if (h.size() == scheme.size() + link.shown.size() && h.starts_with(scheme) && h.ends_with(link.shown)) return;
    }
    Style suffix = current_style().combine(dim_style());
    suffix.link = link.href;
    // The suffix goes through append_inline, so it also counts toward the shown text of any link
    // that encloses this one.
    append_inline(" (" + link.href + ")", suffix);
  }

  Text& inline_target() {
    Node* top = stack_.back();
    if (holds_inline(top->kind)) return top->text;
    // Text that arrives while a block without inline content (such as a list item) is on top goes
    // into one paragraph child, made on first use.
    if (loose_text_ == nullptr) loose_text_ = &add_child(Kind::Paragraph);
    return loose_text_->text;
  }

  void append_inline(std::string_view text, const Style& style) {
    inline_target().append(text, style);
    for (OpenLink& link : links_) link.shown += text;
  }

  void add_text(MD_TEXTTYPE type, std::string_view text) {
    Node* top = stack_.back();
    // Code and HTML blocks keep their text verbatim and unstyled, apart from NUL becoming U+FFFD.
    if (top->kind == Kind::Code || top->kind == Kind::Html) {
      if (type == MD_TEXT_NULLCHAR) {
        top->raw += REPLACEMENT;
      } else {
        top->raw += text;
      }
      return;
    }
    Style style = current_style();
    switch (type) {
      case MD_TEXT_NULLCHAR:
        append_inline(REPLACEMENT, style);
        break;
      case MD_TEXT_BR:
        append_inline("\n", style);
        break;
      // A soft break joins lines with a space, so wrapping decides the breaks; a hard break keeps
      // its newline.
      case MD_TEXT_SOFTBR:
        append_inline(" ", style);
        break;
      case MD_TEXT_ENTITY:
        append_inline(decode_entity(text), style);
        break;
      default:
        append_inline(text, style);
        break;
    }
  }
};

// ---- Layout ----

using Lines = std::vector<Line>;

void append_all(Lines& out, Lines more) {
  for (Line& l : more) out.push_back(std::move(l));
}

// Appends styled spaces up to width; a line already at or past width is returned unchanged.
Line pad(Line line, int width, const Style& style) {
  int w = line.width();
  if (w < width) line.append(std::string(static_cast<std::size_t>(width - w), ' '), style);
  return line;
}

Line repeat(std::string_view piece, int count, const Style& style) {
  std::string s;
  for (int i = 0; i < count; ++i) s += piece;
  Line l;
  l.append(s, style);
  return l;
}

// `body` with `first` in front of its first row and `rest` in front of the others (empty rows
// stay empty when `rest` is only indentation).
Lines prefixed(Lines body, const Line& first, const Line& rest) {
  // An empty body still yields the prefix line alone, so an empty list item keeps its marker.
  if (body.empty()) return {first};
  std::string rest_plain = rest.plain();
  bool indent_only = rest_plain.find_first_not_of(' ') == std::string::npos;
  Lines out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // With pure indentation as prefix, blank separator rows stay empty instead of gaining trailing
    // spaces; a quote bar is still drawn on blank rows.
    if (i > 0 && indent_only && body[i].spans.empty()) {
      out.emplace_back();
      continue;
    }
    Line l = i == 0 ? first : rest;
    l.append(body[i]);
    out.push_back(std::move(l));
  }
  return out;
}

// Never below 1, so deep nesting in a narrow width still gives children one column.
int inner(int width, int used) { return std::max(1, width - used); }

Lines render(const Node& node, int width, int list_depth);

Lines render_blocks(const Node& node, int width, int list_depth, bool tight) {
  Lines out;
  bool first = true;
  for (const auto& child : node.children) {
    // Loose content gets a blank line between its child blocks; tight content gets none.
    if (!first && !tight) out.emplace_back();
    first = false;
    append_all(out, render(*child, width, list_depth));
  }
  return out;
}

Lines render_code(const Node& node, int width) {
  std::string_view raw = node.raw;
  // One trailing newline is dropped so the block does not end in an empty row.
  if (raw.ends_with('\n')) raw.remove_suffix(1);
  Style style = code_block_style();
  Lines out;
  for (const Line& line : Text(raw, style).lines()) {
    // Each source line is folded to the width and padded, so the background colour fills every row
    // to the same width.
    for (Line& row : fold(line, width)) out.push_back(pad(std::move(row), width, style));
  }
  return out;
}

Lines render_list(const Node& list, int width, int list_depth) {
  bool ordered = list.kind == Kind::OrderedList;
  std::size_t count = list.children.size();
  int number_width = 1;
  if (ordered) {
    // Numbers are right-aligned to the widest one: start 9 with 3 items ends at 11, so the width
    // is 2 and the first marker is " 9. ".
    unsigned long long last = list.start + (count ? count - 1 : 0);
    number_width = static_cast<int>(std::to_string(last).size());
  }
  Lines out;
  for (std::size_t i = 0; i < count; ++i) {
    const Node& item = *list.children[i];
    std::string marker;
    Style marker_style;
    if (ordered) {
      std::string number = std::to_string(static_cast<unsigned long long>(list.start) + i);
      marker = std::string(static_cast<std::size_t>(number_width) - number.size(), ' ') + number + list.delimiter + ' ';
    } else {
      marker = std::string(BULLETS[static_cast<std::size_t>(list_depth) % std::size(BULLETS)]) + ' ';
      marker_style = bold_style();
    }
    Line first;
    first.append(marker, marker_style);
    if (item.task) first.append(item.checked ? "[x] " : "[ ] ");
    // Continuation rows are indented by the marker's width (checkbox included), so item text lines
    // up under the first row's text.
    int indent = first.width();
    Line rest;
    rest.append(std::string(static_cast<std::size_t>(indent), ' '));

    if (i > 0 && !list.tight) out.emplace_back();
    append_all(out, prefixed(render_blocks(item, inner(width, indent), list_depth + 1, list.tight), first, rest));
  }
  return out;
}

// Longest run of non-blank characters of a cell, in cells.
int longest_word(const Text& text) {
  int best = 0;
  for (const Line& line : text.lines()) {
    std::string plain = line.plain();
    std::size_t pos = 0;
    // Using <= lets the piece after the last space be measured; pos steps past each space.
    while (pos <= plain.size()) {
      std::size_t end = plain.find(' ', pos);
      if (end == std::string::npos) end = plain.size();
      best = std::max(best, cell_width(std::string_view(plain).substr(pos, end - pos)));
      pos = end + 1;
    }
  }
  return best;
}

int widest_line(const Text& text) {
  int best = 0;
  for (const Line& line : text.lines()) best = std::max(best, line.width());
  return best;
}

// Column widths that fit `avail` cells: columns above their longest word shrink first, the widest
// first; only when that is not enough do words get broken.
std::vector<int> fit_columns(const std::vector<int>& natural, const std::vector<int>& minimum, int avail) {
  std::size_t n = natural.size();
  auto sum = [](const std::vector<int>& v) {
    long long s = 0;
    for (int x : v) s += x;
    return s;
  };
  // When the natural widths fit, they are used as they are. When there is less than one cell per
  // column, every column gets 1 and the table is allowed to overflow.
  if (sum(natural) <= avail) return natural;
  if (avail < static_cast<int>(n)) return std::vector<int>(n, 1);

  // Upper bounds each column may shrink to, and the level that caps them.
  std::vector<int> floor(n), ceiling(n);
  // If every column can keep its longest word, columns shrink only down to that; otherwise words
  // must break, and columns shrink toward 1 and are capped at their longest word.
  if (sum(minimum) <= avail) {
    floor = minimum;
    ceiling = natural;
  } else {
    floor.assign(n, 1);
    ceiling = minimum;
  }
  // Each column at level is clamped into its floor..ceiling range, so the total grows with level;
  // at level 0 it equals the floors, which always fit.
  auto at_level = [&](int level) {
    std::vector<int> w(n);
    for (std::size_t c = 0; c < n; ++c) w[c] = std::max(floor[c], std::min(ceiling[c], level));
    return w;
  };
  int lo = 0, hi = *std::max_element(ceiling.begin(), ceiling.end());
  // Binary search for the highest level whose total still fits. For natural {10,4}, minimum {6,4}
  // and avail 12, level 8 gives {8,4} = 12 and level 9 gives 13, so lo ends at 8.
  while (lo < hi) {
    int mid = lo + (hi - lo + 1) / 2;
    if (sum(at_level(mid)) <= avail) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::vector<int> w = at_level(lo);
  long long slack = avail - sum(w);
  // Cells left over after the level are handed out one per column, left to right, to columns still
  // below their ceiling.
  for (std::size_t c = 0; c < n && slack > 0; ++c) {
    if (w[c] < ceiling[c]) {
      ++w[c];
      --slack;
    }
  }
  return w;
}

Lines render_table(const Node& table, int width) {
  struct Row {
    const Node* node;
    bool header;
  };
  std::vector<Row> rows;
  for (const auto& section : table.children) {
    // Rows from the head and body sections are flattened in order, each remembering whether it is
    // a header row.
    for (const auto& row : section->children) rows.push_back(Row{row.get(), section->kind == Kind::TableHead});
  }
  std::size_t columns = 1;
  for (const Row& r : rows) columns = std::max(columns, r.node->children.size());

  std::vector<int> natural(columns, 1), minimum(columns, 1);
  for (const Row& r : rows) {
    for (std::size_t c = 0; c < r.node->children.size(); ++c) {
      const Text& t = r.node->children[c]->text;
      natural[c] = std::max(natural[c], widest_line(t));
      minimum[c] = std::max(minimum[c], longest_word(t));
    }
  }
  // Keeps minimum at or below natural, which fit_columns relies on for floor ≤ ceiling.
  for (std::size_t c = 0; c < columns; ++c) minimum[c] = std::min(minimum[c], natural[c]);
  // Each column adds one space on each side and one bar after it, plus the leading bar: two
  // columns take 7 cells beyond their widths.
  int borders = 3 * static_cast<int>(columns) + 1;
  std::vector<int> widths = fit_columns(natural, minimum, width - borders);

  Style border = dim_style();
  auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
    Line l;
    l.append(left, border);
    for (std::size_t c = 0; c < columns; ++c) {
      if (c) l.append(mid, border);
      l.append(repeat(RULE, widths[c] + 2, border));
    }
    l.append(right, border);
    return l;
  };

  Lines out;
  out.push_back(rule("\u250c", "\u252c", "\u2510"));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Node& row = *rows[r].node;
    std::vector<Lines> cells(columns);
    std::size_t height = 1;
    for (std::size_t c = 0; c < columns; ++c) {
      if (c < row.children.size()) {
        Text t = row.children[c]->text;
        if (rows[r].header) t.stylize(bold_style());
        cells[c] = wrap(t, widths[c]);
      }
      // A row is as tall as its tallest wrapped cell, and missing cells count as empty.
      height = std::max(height, cells[c].size());
    }
    for (std::size_t h = 0; h < height; ++h) {
      Line l;
      l.append("\u2502", border);
      for (std::size_t c = 0; c < columns; ++c) {
        Line cell = h < cells[c].size() ? cells[c][h] : Line{};
        int space = std::max(0, widths[c] - cell.width());
        MD_ALIGN align = c < row.children.size() ? row.children[c]->align : MD_ALIGN_DEFAULT;
        // Spare cells go left for right alignment and are halved for centre alignment: with 4
        // spare, right puts 4 on the left, centre puts 2.
        int left = align == MD_ALIGN_RIGHT ? space : (align == MD_ALIGN_CENTER ? space / 2 : 0);
        l.append(std::string(static_cast<std::size_t>(left) + 1, ' '));
        l.append(cell);
        l.append(std::string(static_cast<std::size_t>(space - left) + 1, ' '));
        l.append("\u2502", border);
      }
      out.push_back(std::move(l));
    }
    // The header separator is drawn only between the last header row and the first body row.
    if (rows[r].header && r + 1 < rows.size() && !rows[r + 1].header) {
      out.push_back(rule("\u251c", "\u253c", "\u2524"));
    }
  }
  out.push_back(rule("\u2514", "\u2534", "\u2518"));
  return out;
}

Lines render(const Node& node, int width, int list_depth) {
  switch (node.kind) {
    case Kind::Document:
      return render_blocks(node, width, list_depth, false);
    case Kind::Quote: {
      Line bar;
      bar.append(QUOTE_BAR, dim_style());
      int used = bar.width();
      // The bar prefixes every row, blank ones included, and its width is taken from the content
      // width.
      return prefixed(render_blocks(node, inner(width, used), list_depth, false), bar, bar);
    }
    case Kind::BulletList:
    case Kind::OrderedList:
      return render_list(node, width, list_depth);
    case Kind::Item:
      return render_blocks(node, width, list_depth, true);
    case Kind::Rule:
      return {repeat(RULE, width, dim_style())};
    case Kind::Heading: {
      Text t = node.text;
      t.stylize(heading_style(node.level));
      return wrap(t, width);
    }
    case Kind::Code:
      return render_code(node, width);
    case Kind::Html: {
      std::string_view raw = node.raw;
      if (raw.ends_with('\n')) raw.remove_suffix(1);
      // HTML blocks are shown as their plain source, without styling.
      return wrap(Text(raw), width);
    }
    case Kind::Table:
      return render_table(node, width);
    case Kind::Paragraph:
    case Kind::HeaderCell:
    case Kind::Cell:
      return wrap(node.text, width);
    case Kind::TableHead:
    case Kind::TableBody:
    case Kind::Row:
      return render_blocks(node, width, list_depth, true);
  }
  return {};
}

}  // namespace

std::string decode_entity(std::string_view ref) {
  // Anything that is not "&...;" with at least one character inside is returned unchanged.
  if (ref.size() < 3 || ref.front() != '&' || ref.back() != ';') return std::string(ref);
  std::string_view body = ref.substr(1, ref.size() - 2);
  if (body.front() == '#') {
    body.remove_prefix(1);
    int base = 10;
    if (!body.empty() && (body.front() == 'x' || body.front() == 'X')) {
      base = 16;
      body.remove_prefix(1);
    }
    unsigned long value = 0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, base);
    // An empty number or trailing non-digit text ("&#x;", "&#12a;") leaves the reference as
    // written. An overflowing value or one past U+10FFFF becomes U+FFFD: "&#x41;" gives A.
    if (body.empty() || ptr != body.data() + body.size()) return std::string(ref);
    std::string out;
    append_codepoint(out, ec == std::errc{} && value <= 0x10FFFF ? static_cast<char32_t>(value) : 0xFFFD);
    return out;
  }
  // Named references are looked up by binary search on the sorted ENTITIES; an unknown name is
  // returned as written.
  auto it = std::lower_bound(std::begin(ENTITIES), std::end(ENTITIES), body,
                             [](const Entity& e, std::string_view name) { return e.name < name; });
  if (it != std::end(ENTITIES) && it->name == body) return std::string(it->text);
  return std::string(ref);
}

std::vector<Line> render_markdown(std::string_view markdown, int width) {
  // Widths below 1 are raised to 1, so every layout step gets at least one column.
  if (width < 1) width = 1;
  std::string source = sanitize(markdown);
  MD_PARSER parser{};
  parser.flags = MD_DIALECT_GITHUB;
  parser.enter_block = &Builder::enter_block;
  parser.leave_block = &Builder::leave_block;
  parser.enter_span = &Builder::enter_span;
  parser.leave_span = &Builder::leave_span;
  parser.text = &Builder::text;

  Builder builder;
  // Source too long for MD_SIZE, or a parse md4c reports as failed, falls back to wrapping the
  // sanitized source as plain text.
  if (source.size() > std::numeric_limits<MD_SIZE>::max() ||
      md_parse(source.data(), static_cast<MD_SIZE>(source.size()), &parser, &builder) != 0) {
    return wrap(Text(source), width);
  }
  return render(builder.root, width, 0);
}

}  // namespace richtext
