#pragma once

// Style sheets: rules of (selector, property, value), resolved per widget.
//
// Selectors are a type name ("Screen", "TextArea"; a widget matches the names
// of its class and its bases), "#id", ".class", or a type joined with ids and
// classes ("TextArea#input"). More specific rules win (id, then class, then
// type); among equals the later rule wins. A widget's own styles win over all.

#include <initializer_list>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/richtext/style.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace tui {

// A bad rule: unknown property, bad value or selector.
class StyleError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct Spacing {
  int top = 0;
  int right = 0;
  int bottom = 0;
  int left = 0;
  bool operator==(const Spacing&) const = default;
};

// A width or height: "auto", a number of cells, a percentage of the parent,
// or a fraction ("1fr") of the room the other children leave.
struct Scalar {
  enum class Unit { AUTO, CELLS, PERCENT, FRACTION };
  Unit unit = Unit::AUTO;
  double value = 0;
  bool operator==(const Scalar&) const = default;
};

enum class Overflow { HIDDEN, AUTO, SCROLL };

// The style properties; each is unset until a rule or the widget sets it.
struct Styles {
  std::optional<richtext::Color> background;
  std::optional<richtext::Color> color;
  std::optional<Spacing> padding;
  std::optional<Scalar> width;
  std::optional<Scalar> height;
  std::optional<int> min_height;
  std::optional<int> max_height;
  std::optional<double> opacity;  // 0..1
  std::optional<bool> border;     // only "none" (false) is drawn
  std::optional<bool> display;    // false for "none"
  std::optional<Overflow> overflow_x;
  std::optional<Overflow> overflow_y;

  // Sets one property from its text ("background", "#2f2f2f"); throws StyleError.
  void set(std::string_view property, std::string_view value);
  // Copies every property that `over` sets.
  void merge(const Styles& over);
};

struct Rule {
  std::string selector;
  std::string property;
  std::string value;
};

class StyleSheet {
 public:
  StyleSheet() = default;
  StyleSheet(std::initializer_list<Rule> rules);

  // Adds a rule; its value is checked now (throws StyleError).
  void add(std::string selector, std::string property, std::string value);

  // The styles these rules give a widget with these type names, id and classes.
  Styles resolve(const std::vector<std::string>& types, std::string_view id,
                 const std::set<std::string>& classes) const;

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  struct Parsed {
    std::string type;
    std::string id;
    std::vector<std::string> classes;
    int specificity = 0;
    Styles styles;
  };
  std::vector<Rule> rules_;
  std::vector<Parsed> parsed_;
};

// "#rrggbb" for an RGB colour; the palette colour's RGB for an indexed one;
// "default" for the terminal's default.
std::string format_color(const richtext::Color& c);

}  // namespace tui

QUARVO_EXPORT_END
