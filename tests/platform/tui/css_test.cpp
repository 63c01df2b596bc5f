/*
 * Checks tui::StyleSheet and tui::Styles from outside. The tests cover how resolve picks one value
 * per property from a widget's type names, id and classes, how set parses each kind of value, and
 * which properties, values and selectors raise StyleError. resolve is given the widget's list of
 * type names, so a subclass that lists a base type's name is matched by rules for that base.
 */
#include <gtest/gtest.h>

#include "platform/tui/css.hpp"
#include "platform/tui/text_area.hpp"

namespace {

using tui::Scalar;
using tui::StyleError;
using tui::StyleSheet;

// Trace with types TextArea and Widget. Id "other" with no classes takes background from the
// TextArea rule and max-height 8, because the later of two equal rules wins; it gets neither the
// Screen colour nor the TextArea#input opacity. Class busy lets .busy beat the type rule. Id input
// lets #input beat .busy and brings opacity 50%, read as 0.5.
TEST(StyleSheet, MoreSpecificRulesWinThenLaterOnes) {
  StyleSheet css{
      {"#input", "background", "#111111"},  {"TextArea", "background", "#222222"},
      {".busy", "background", "#333333"},   {"TextArea", "max-height", "10"},
      {"TextArea", "max-height", "8"},      {"Widget", "padding", "0 1"},
      {"TextArea#input", "opacity", "50%"}, {"Screen", "color", "red"},
  };
  std::vector<std::string> types{"TextArea", "Widget"};
  auto plain = css.resolve(types, "other", {});
  EXPECT_EQ(tui::format_color(*plain.background), "#222222");
  EXPECT_EQ(*plain.max_height, 8);
  EXPECT_EQ(*plain.padding, (tui::Spacing{0, 1, 0, 1}));
  EXPECT_FALSE(plain.color.has_value());
  EXPECT_FALSE(plain.opacity.has_value());
  EXPECT_EQ(tui::format_color(*css.resolve(types, "other", {"busy"}).background), "#333333");
  auto by_id = css.resolve(types, "input", {"busy"});
  EXPECT_EQ(tui::format_color(*by_id.background), "#111111");
  EXPECT_EQ(*by_id.opacity, 0.5);
}

TEST(StyleSheet, ValuesAreParsedAndBadRulesRefused) {
  tui::Styles s;
  s.set("height", "auto");
  EXPECT_EQ(s.height->unit, Scalar::Unit::AUTO);
  s.set("height", "1fr");
  EXPECT_EQ(*s.height, (Scalar{Scalar::Unit::FRACTION, 1}));
  s.set("width", "100%");
  EXPECT_EQ(*s.width, (Scalar{Scalar::Unit::PERCENT, 100}));
  s.set("padding", "1");
  EXPECT_EQ(*s.padding, (tui::Spacing{1, 1, 1, 1}));
  s.set("border", "none");
  s.set("overflow-y", "hidden");
  s.set("layout", "vertical");
  s.set("opacity", "0.25");
  EXPECT_EQ(*s.opacity, 0.25);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"colour", "red"},      {"background", "#12345"}, {"padding", "1 2 3"}, {"max-height", "-1"},
      {"height", "tall"},     {"opacity", "half"},      {"border", "solid"},  {"layout", "grid"},
      {"overflow-x", "wrap"}, {"min-height", "1.5"},
  };
  for (const auto& [prop, value] : bad) {
    EXPECT_THROW(s.set(prop, value), StyleError) << prop << ": " << value;
  }
  // A refused add must leave the sheet with no rules, so a rejected selector is never
  // half-applied.
  StyleSheet css;
  EXPECT_THROW(css.add("Screen > TextArea", "color", "red"), StyleError);
  EXPECT_THROW(css.add("#", "color", "red"), StyleError);
  EXPECT_TRUE(css.rules().empty());
}

TEST(StyleSheet, WidgetsMatchTheirBaseTypes) {
  // A subclass of the text area is still selected by "TextArea".
  struct Box : tui::TextArea {
    std::vector<std::string> css_types() const override { return {"Box", "TextArea", "Widget"}; }
  };
  Box box;
  StyleSheet css{{"TextArea", "min-height", "1"}};
  auto s = css.resolve(box.css_types(), box.id(), box.classes());
  EXPECT_EQ(*s.min_height, 1);
}

}  // namespace
