#pragma once
// Text styles: colours, attributes, hyperlinks, and their terminal escape sequences.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace richtext {

// A terminal colour: the terminal's default, a 256-colour palette index, or true-colour RGB.
struct Color {
  enum class Kind : std::uint8_t { Default, Indexed, Rgb };

  Kind kind = Kind::Default;
  std::uint8_t index = 0;            // palette index when Indexed
  std::uint8_t r = 0, g = 0, b = 0;  // components when Rgb

  static Color indexed(std::uint8_t i) { return Color{Kind::Indexed, i, 0, 0, 0}; }
  static Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Color{Kind::Rgb, 0, r, g, b}; }

  bool is_default() const { return kind == Kind::Default; }
  friend bool operator==(const Color&, const Color&) = default;
};

// Parses one colour word: "default", the eight names ("red", "white", ...) and their
// "bright_" forms, "#rrggbb", "color(N)" with N in 0..255, "rgb(R,G,B)". Case-insensitive.
std::optional<Color> parse_color(std::string_view word);

// Nearest entry of the xterm 256-colour palette (colour cube or grey ramp, indexes 16..255).
std::uint8_t rgb_to_256(std::uint8_t r, std::uint8_t g, std::uint8_t b);

struct Style {
  Color fg, bg;
  bool bold = false, dim = false, italic = false, underline = false, strike = false, reverse = false;
  std::string link;  // hyperlink target, empty for none

  // This style with `over` laid on top: over's colours and link win where set, attributes add up.
  Style combine(const Style& over) const;
  bool is_plain() const { return *this == Style{}; }
  friend bool operator==(const Style&, const Style&) = default;
};

// Parses style names separated by blanks, e.g. "bold red", "bold underline", "blue on #2f2f2f",
// "link https://example.com". Words: colours (see parse_color), "on <colour>" for the background,
// "bold"/"b", "dim"/"d", "italic"/"i", "underline"/"u", "strike"/"s", "reverse"/"r",
// "not <attribute>", "link <url>". "default" is no style; unknown words are ignored.
Style parse_style(std::string_view names);

// The SGR sequence that sets exactly `style` (it starts with a reset, so the previous state does not
// matter). RGB colours become their nearest 256-colour index when `truecolor` is false. The link is
// not part of it: see osc8_open/osc8_close.
std::string sgr(const Style& style, bool truecolor);

// OSC 8 hyperlink start for `url` (bytes outside printable ASCII are percent-encoded, so the
// sequence cannot be broken out of), and the sequence that ends the current hyperlink.
std::string osc8_open(std::string_view url);
std::string osc8_close();

}  // namespace richtext

QUARVO_EXPORT_END
