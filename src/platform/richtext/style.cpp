/*
 * Parses colour and style words into Style values, merges styles, and turns them into terminal
 * escape sequences. parse_style splits its input on blanks and passes each word to the attribute
 * lookup or to parse_color, so styles and single colours accept the same colour forms. sgr writes
 * a reset, then the attribute codes, then the colour codes, and uses rgb_to_256 for RGB colours
 * when true colour is off. Hyperlinks stay out of the SGR string and are written with the separate
 * OSC 8 open and close sequences.
 */
#include "platform/richtext/style.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

namespace richtext {
namespace {

// The position in this array is the palette index, and the bright_ forms add 8 to it.
constexpr std::array<std::string_view, 8> BASE_COLORS = {"black", "red",     "green", "yellow",
                                                         "blue",  "magenta", "cyan",  "white"};

// Only ASCII A..Z are lowered; every other byte, UTF-8 included, passes through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts a decimal number in 0..max after trimming spaces. from_chars rejects empty text and
// values that overflow int, the ptr check rejects trailing text, and the range check rejects
// negatives such as "-5".
std::optional<int> parse_uint(std::string_view s, int max) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  int value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// Reads exactly two hex digits, so the caller must pass at least two bytes. For example "2f" gives
// 47 and "g0" gives nullopt.
std::optional<int> hex_pair(std::string_view s) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + 2, value, 16);
  if (ec != std::errc{} || ptr != s.data() + 2) return std::nullopt;
  return value;
}

// The argument list of "name(...)" when `word` has that form.
std::optional<std::string_view> call_args(std::string_view word, std::string_view name) {
  // The word needs room for the name plus both parentheses. With name "rgb", the word "rgb(1,2,3)"
  // gives "1,2,3" and "rgb()" gives an empty view.
  if (word.size() < name.size() + 2 || word.substr(0, name.size()) != name || word[name.size()] != '(' ||
      word.back() != ')') {
    return std::nullopt;
  }
  return word.substr(name.size() + 1, word.size() - name.size() - 2);
}

// Returns a pointer into `style`, so the caller can either set or clear the flag; null means the
// word is not an attribute.
bool* attribute(Style& style, std::string_view word) {
  if (word == "bold" || word == "b") return &style.bold;
  if (word == "dim" || word == "d") return &style.dim;
  if (word == "italic" || word == "i") return &style.italic;
  if (word == "underline" || word == "u") return &style.underline;
  if (word == "strike" || word == "s") return &style.strike;
  if (word == "reverse" || word == "r") return &style.reverse;
  return nullptr;
}

std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Appends SGR colour parameters, each with a leading ';', after the reset. Indexes 0..7 use 30+i
// or 40+i and indexes 8..15 use the 90/100 range, so index 9 as foreground gives ";91". Indexes
// 16..255 use the 38;5 or 48;5 form.
void append_color(std::string& out, const Color& c, bool background, bool truecolor) {
  switch (c.kind) {
    case Color::Kind::Default:
      return;
    case Color::Kind::Indexed:
      if (c.index < 8) {
        out += ';' + std::to_string((background ? 40 : 30) + c.index);
      } else if (c.index < 16) {
        out += ';' + std::to_string((background ? 100 : 90) + c.index - 8);
      } else {
        out += background ? ";48;5;" : ";38;5;";
        out += std::to_string(c.index);
      }
      return;
    case Color::Kind::Rgb:
      if (truecolor) {
        out += background ? ";48;2;" : ";38;2;";
        out += std::to_string(c.r) + ';' + std::to_string(c.g) + ';' + std::to_string(c.b);
      } else {
        out += background ? ";48;5;" : ";38;5;";
        out += std::to_string(rgb_to_256(c.r, c.g, c.b));
      }
      return;
  }
}

}  // namespace

std::optional<Color> parse_color(std::string_view word_in) {
  // The word is lowercased first, which makes every form case-insensitive.
  std::string word = lower(word_in);
  if (word == "default") return Color{};
  std::string_view name = word;
  int offset = 0;
  // For example "bright_red" gives index 1 + 8 = 9.
  if (name.starts_with("bright_")) {
    name.remove_prefix(7);
    offset = 8;
  }
  for (std::size_t i = 0; i < BASE_COLORS.size(); ++i) {
    if (name == BASE_COLORS[i]) return Color::indexed(static_cast<std::uint8_t>(i + offset));
  }
  // A bright_ prefix before anything but a base name fails here instead of trying the hex or call
  // forms.
  if (offset) return std::nullopt;
  // Only the six-digit #rrggbb form is read; any other hex length falls through to the call forms
  // and fails.
  if (word.size() == 7 && word[0] == '#') {
    auto r = hex_pair(std::string_view(word).substr(1, 2));
    auto g = hex_pair(std::string_view(word).substr(3, 2));
    auto b = hex_pair(std::string_view(word).substr(5, 2));
    if (r && g && b) {
      return Color::rgb(static_cast<std::uint8_t>(*r), static_cast<std::uint8_t>(*g), static_cast<std::uint8_t>(*b));
    }
    return std::nullopt;
  }
  if (auto args = call_args(word, "color")) {
    if (auto n = parse_uint(*args, 255)) return Color::indexed(static_cast<std::uint8_t>(*n));
    return std::nullopt;
  }
  if (auto args = call_args(word, "rgb")) {
    std::array<std::uint8_t, 3> parts{};
    std::string_view rest = *args;
    for (int i = 0; i < 3; ++i) {
      // The first two parts end at a comma and the third takes the rest. So "rgb(1,2,3,4)" fails,
      // because "3,4" is not a number.
      std::size_t comma = i < 2 ? rest.find(',') : rest.size();
      if (comma == std::string_view::npos) return std::nullopt;
      auto n = parse_uint(rest.substr(0, comma), 255);
      if (!n) return std::nullopt;
      parts[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*n);
      rest = i < 2 ? rest.substr(comma + 1) : std::string_view{};
    }
    return Color::rgb(parts[0], parts[1], parts[2]);
  }
  return std::nullopt;
}

// Returns whichever is nearer in squared RGB distance: the nearest colour-cube entry or the
// nearest grey-ramp entry.
std::uint8_t rgb_to_256(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  constexpr std::array<int, 6> LEVELS = {0, 95, 135, 175, 215, 255};
  // On a tie the lower level is kept, because only a strictly smaller distance replaces best.
  auto nearest_level = [&](int v) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(LEVELS[static_cast<std::size_t>(i)] - v) < std::abs(LEVELS[static_cast<std::size_t>(best)] - v)) {
        best = i;
      }
    }
    return best;
  };
  auto dist = [&](int r2, int g2, int b2) { return (r - r2) * (r - r2) + (g - g2) * (g - g2) + (b - b2) * (b - b2); };

  int ri = nearest_level(r), gi = nearest_level(g), bi = nearest_level(b);
  // Cube entries start at 16 with six levels per axis. For example (255,0,0) gives levels (5,0,0)
  // and index 16 + 180 = 196.
  int cube_index = 16 + 36 * ri + 6 * gi + bi;
  int cube_dist = dist(LEVELS[static_cast<std::size_t>(ri)], LEVELS[static_cast<std::size_t>(gi)],
                       LEVELS[static_cast<std::size_t>(bi)]);

  int average = (r + g + b) / 3;
  // The grey ramp at 232..255 holds the values 8, 18, ..., 238, and the step rounds the average to
  // the nearest of them. For example an average of 128 gives (128-8+5)/10 = 12, which is value 128
  // and index 244.
  int grey_step = average <= 8 ? 0 : (average >= 238 ? 23 : (average - 8 + 5) / 10);
  int grey_value = 8 + 10 * grey_step;
  int grey_dist = dist(grey_value, grey_value, grey_value);

  // On a tie the cube wins. For example (0,0,0) has cube distance 0 and grey distance 192, so it
  // gives 16.
  return static_cast<std::uint8_t>(grey_dist < cube_dist ? 232 + grey_step : cube_index);
}

Style Style::combine(const Style& over) const {
  Style out = *this;
  if (!over.fg.is_default()) out.fg = over.fg;
  if (!over.bg.is_default()) out.bg = over.bg;
  // Attributes are ORed, so `over` can add an attribute but never clear one.
  out.bold = bold || over.bold;
  out.dim = dim || over.dim;
  out.italic = italic || over.italic;
  out.underline = underline || over.underline;
  out.strike = strike || over.strike;
  out.reverse = reverse || over.reverse;
  if (!over.link.empty()) out.link = over.link;
  return out;
}

// Later words override earlier ones, so "red blue" gives a blue foreground. Words are lowercased
// for matching, but a link target keeps its case.
Style parse_style(std::string_view names) {
  Style style;
  std::vector<std::string_view> words = split_blanks(names);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = lower(words[i]);
    bool has_next = i + 1 < words.size();
    if (word == "link") {
      // The next word is taken as the URL exactly as written; a final "link" with nothing after it
      // is ignored.
      if (has_next) style.link = std::string(words[++i]);
    } else if (word == "on") {
      if (has_next) {
        // The next word is consumed only when it is a valid colour. Otherwise the loop reads it on
        // its own, so "on bold" sets bold.
        if (auto c = parse_color(words[i + 1])) {
          style.bg = *c;
          ++i;
        }
      }
    } else if (word == "not") {
      if (has_next) {
        // As with "on", an unknown attribute after "not" is left for the next iteration.
        if (bool* flag = attribute(style, lower(words[i + 1]))) {
          *flag = false;
          ++i;
        }
      }
    } else if (bool* flag = attribute(style, word)) {
      *flag = true;
    } else if (auto c = parse_color(word)) {
      style.fg = *c;
    }
  }
  return style;
}

std::string sgr(const Style& style, bool truecolor) {
  // Starting with parameter 0 resets everything first, so a plain style gives "\x1b[0m".
  std::string out = "\x1b[0";
  if (style.bold) out += ";1";
  if (style.dim) out += ";2";
  if (style.italic) out += ";3";
  if (style.underline) out += ";4";
  if (style.reverse) out += ";7";
  if (style.strike) out += ";9";
  append_color(out, style.fg, false, truecolor);
  append_color(out, style.bg, true, truecolor);
  out += 'm';
  return out;
}

std::string osc8_open(std::string_view url) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "\x1b]8;;";
  for (unsigned char c : url) {
    // Space, control bytes, DEL and every byte from 0x80 up become %XX in uppercase hex. For
    // example a space becomes %20 and ESC becomes %1B, so no ESC or BEL from the URL reaches the
    // terminal raw.
    if (c > 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  out += "\x1b\\";
  return out;
}

std::string osc8_close() { return "\x1b]8;;\x1b\\"; }

}  // namespace richtext
