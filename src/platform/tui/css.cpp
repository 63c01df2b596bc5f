/*
 * Parses style rules and resolves them for each widget. StyleSheet::add splits a selector into an
 * optional type, an id and classes, and scores its specificity. It also parses the value at once
 * into a Styles with one property set, so a bad rule throws when it is added. resolve collects
 * every rule a widget matches, sorts them by specificity and then rule order, and merges their
 * Styles so later ones override earlier ones. The helpers in the anonymous namespace parse
 * numbers, cell counts, sizes and overflow, and report errors by throwing StyleError through
 * bad().
 */
#include "platform/tui/css.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "platform/tui/surface.hpp"

namespace tui {
namespace {

// Strips only spaces and tabs; an all-blank string gives an empty one.
std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    return {};
  }
  std::size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

[[noreturn]] void bad(std::string_view property, std::string_view value) {
  throw StyleError("invalid value for " + std::string(property) + ": \"" + std::string(value) + "\"");
}

// Accepts only a string that from_chars reads whole as a double, so "", "1x" and " 1" all give
// nullopt.
std::optional<double> number(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return std::nullopt;
  }
  return v;
}

// Requires a non-negative whole number: "3" and "3.0" pass, while "2.5" and "-1" throw.
int cells(std::string_view property, std::string_view value) {
  auto v = number(value);
  if (!v || *v < 0 || *v != static_cast<int>(*v)) {
    bad(property, value);
  }
  return static_cast<int>(*v);
}

// "50%" gives PERCENT 50, "1fr" gives FRACTION 1 and "3" gives CELLS 3.
Scalar scalar(std::string_view property, std::string_view value) {
  if (value == "auto") {
    return {Scalar::Unit::AUTO, 0};
  }
  auto with_unit = [&](std::string_view suffix, Scalar::Unit unit) -> std::optional<Scalar> {
    // The suffix needs a number before it, so "%" alone falls through to cells and throws there.
    if (value.size() > suffix.size() && value.ends_with(suffix)) {
      auto v = number(value.substr(0, value.size() - suffix.size()));
      if (!v || *v < 0) {
        bad(property, value);
      }
      return Scalar{unit, *v};
    }
    return std::nullopt;
  };
  if (auto s = with_unit("%", Scalar::Unit::PERCENT)) {
    return *s;
  }
  if (auto s = with_unit("fr", Scalar::Unit::FRACTION)) {
    return *s;
  }
  return {Scalar::Unit::CELLS, static_cast<double>(cells(property, value))};
}

Overflow overflow(std::string_view property, std::string_view value) {
  if (value == "hidden") {
    return Overflow::HIDDEN;
  }
  if (value == "auto") {
    return Overflow::AUTO;
  }
  if (value == "scroll") {
    return Overflow::SCROLL;
  }
  bad(property, value);
}

}  // namespace

void Styles::set(std::string_view property, std::string_view raw) {
  std::string value = trim(raw);
  // The same parse serves both colour properties; the conditional on the next line picks which
  // field receives the result.
  if (property == "background" || property == "color") {
    auto c = richtext::parse_color(value);
    if (!c) {
      bad(property, value);
    }
    (property == "background" ? background : color) = *c;
  } else if (property == "padding") {
    // Takes one, two or four cell counts in CSS order: "1 2" gives top and bottom 1, right and
    // left 2. Three values or none throw.
    std::istringstream in(value);
    std::vector<int> v;
    std::string part;
    while (in >> part) {
      v.push_back(cells(property, part));
    }
    if (v.size() == 1) {
      padding = Spacing{v[0], v[0], v[0], v[0]};
    } else if (v.size() == 2) {
      padding = Spacing{v[0], v[1], v[0], v[1]};
    } else if (v.size() == 4) {
      padding = Spacing{v[0], v[1], v[2], v[3]};
    } else {
      bad(property, value);
    }
  } else if (property == "width") {
    width = scalar(property, value);
  } else if (property == "height") {
    height = scalar(property, value);
  } else if (property == "min-height") {
    min_height = cells(property, value);
  } else if (property == "max-height") {
    max_height = cells(property, value);
  } else if (property == "opacity") {
    // "50%" and "0.5" both give 0.5; values outside the range are clamped, so "150%" gives 1.
    std::optional<double> v =
        value.ends_with('%') ? number(std::string_view(value).substr(0, value.size() - 1)) : number(value);
    if (!v) {
      bad(property, value);
    }
    opacity = std::clamp(value.ends_with('%') ? *v / 100.0 : *v, 0.0, 1.0);
  } else if (property == "border") {
    // Only "none" is accepted, which stores false.
    if (value != "none") {
      bad(property, value);  // borders are not drawn
    }
    border = false;
  } else if (property == "display") {
    if (value != "none" && value != "block") {
      bad(property, value);
    }
    // "block" stores true and "none" stores false.
    display = value == "block";
  } else if (property == "layout") {
    if (value != "vertical") {
      bad(property, value);  // children always stack vertically
    }
  } else if (property == "overflow-x") {
    overflow_x = overflow(property, value);
  } else if (property == "overflow-y") {
    overflow_y = overflow(property, value);
  } else {
    throw StyleError("unknown style property: " + std::string(property));
  }
}

void Styles::merge(const Styles& o) {
  // Copies a property only when the overriding Styles has it set, so unset properties never erase
  // earlier values.
  auto take = [](auto& mine, const auto& theirs) {
    if (theirs) {
      mine = theirs;
    }
  };
  take(background, o.background);
  take(color, o.color);
  take(padding, o.padding);
  take(width, o.width);
  take(height, o.height);
  take(min_height, o.min_height);
  take(max_height, o.max_height);
  take(opacity, o.opacity);
  take(border, o.border);
  take(display, o.display);
  take(overflow_x, o.overflow_x);
  take(overflow_y, o.overflow_y);
}

// Each rule goes through add, so the first bad rule in the list throws from the constructor.
StyleSheet::StyleSheet(std::initializer_list<Rule> rules) {
  for (const auto& r : rules) {
    add(r.selector, r.property, r.value);
  }
}

void StyleSheet::add(std::string selector, std::string property, std::string value) {
  Parsed p;
  std::string sel = trim(selector);
  // Descendant, child and grouped selectors are refused.
  if (sel.empty() || sel.find_first_of(" ,>") != std::string::npos) {
    throw StyleError("unsupported selector: \"" + selector + "\"");
  }
  std::size_t i = 0;
  // Reads a name up to the next '#' or '.' and throws on an empty name, so "a..b" or a trailing
  // '#' is refused.
  auto word = [&]() {
    std::size_t start = i;
    while (i < sel.size() && sel[i] != '#' && sel[i] != '.') {
      ++i;
    }
    if (i == start) {
      throw StyleError("unsupported selector: \"" + selector + "\"");
    }
    return sel.substr(start, i - start);
  };
  if (sel[0] != '#' && sel[0] != '.') {
    p.type = word();
    // Scores are type 1, each class 10 and the id 100; for example "TextArea#input.x" scores 111.
    p.specificity += 1;
  }
  while (i < sel.size()) {
    char kind = sel[i++];
    std::string name = word();
    if (kind == '#') {
      p.id = name;
      p.specificity += 100;
    } else {
      p.classes.push_back(name);
      p.specificity += 10;
    }
  }
  // The value is parsed before anything is stored, so a rule that throws leaves both lists
  // unchanged, and rules_ and parsed_ stay index for index.
  p.styles.set(property, value);
  rules_.push_back(Rule{std::move(selector), std::move(property), std::move(value)});
  parsed_.push_back(std::move(p));
}

Styles StyleSheet::resolve(const std::vector<std::string>& types, std::string_view id,
                           const std::set<std::string>& classes) const {
  std::vector<const Parsed*> matching;
  for (const auto& p : parsed_) {
    // A rule with no type matches any widget; a rule with a type needs that name among the
    // widget's type names.
    if (!p.type.empty() && std::find(types.begin(), types.end(), p.type) == types.end()) {
      continue;
    }
    if (!p.id.empty() && p.id != id) {
      continue;
    }
    // Every class of the rule must be on the widget.
    if (!std::all_of(p.classes.begin(), p.classes.end(), [&](const std::string& c) { return classes.count(c) > 0; })) {
      continue;
    }
    matching.push_back(&p);
  }
  // Pointers into parsed_ keep the rules' order among equals.
  std::sort(matching.begin(), matching.end(), [](const Parsed* a, const Parsed* b) {
    // Example: two rules that both score 10 merge in the order they were added, so the later one
    // wins.
    return a->specificity != b->specificity ? a->specificity < b->specificity : a < b;
  });
  Styles out;
  for (const Parsed* p : matching) {
    out.merge(p->styles);
  }
  return out;
}

std::string format_color(const richtext::Color& c) {
  if (c.is_default()) {
    return "default";
  }
  Rgb rgb = to_rgb(c, {});
  // Holds '#', six hex digits and the terminator.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", rgb.r, rgb.g, rgb.b);
  return buf;
}

}  // namespace tui
