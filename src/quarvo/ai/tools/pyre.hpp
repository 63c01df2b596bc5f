#pragma once

// Python `re` patterns and replacement templates on PCRE2: the pattern is
// translated to PCRE2 syntax (UTF and Unicode properties on), the template is
// expanded by our own code, and every match runs under match, depth and heap
// limits so that no pattern can hold a thread for long.

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools::pyre {

// A pattern that does not compile or a malformed replacement template.
class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A template naming a group the pattern does not have.
class UnknownGroupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A match that ran into the engine's limits (catastrophic backtracking).
class MatchLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The PCRE2 form of a Python pattern.
struct Translation {
  std::string pattern;  // PCRE2 syntax
  bool ascii = false;   // the global (?a) flag: compile without Unicode properties
  std::size_t groups = 0;
  std::map<std::string, std::size_t> names;
};

// Throws PatternError with Python's wording for what Python refuses.
Translation translate_pattern(std::string_view pattern);

class Regex {
 public:
  // Throws PatternError.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  std::size_t groups() const { return translation_.groups; }
  const std::map<std::string, std::size_t>& names() const { return translation_.names; }
  const Translation& translation() const { return translation_; }

 private:
  friend struct Matcher;
  Translation translation_;
  void* code_ = nullptr;  // pcre2_code_8
};

// A parsed replacement template: literal pieces and group numbers.
using TemplatePiece = std::variant<std::string, std::size_t>;
struct Template {
  std::vector<TemplatePiece> pieces;
};

// Throws PatternError for a malformed template and UnknownGroupError for a
// \g<name> that names no group of `regex`.
Template parse_template(const Regex& regex, std::string_view replacement);

struct SubResult {
  std::string text;
  std::size_t count = 0;
};

// re.subn: every non-overlapping match of `regex` in `text` (valid UTF-8)
// replaced by `tmpl`, empty matches included, also next to a previous match.
// Throws MatchLimitError when a match exceeds the engine's limits.
SubResult subn(const Regex& regex, const Template& tmpl, std::string_view text);

}  // namespace quarvo::ai::tools::pyre

QUARVO_EXPORT_END
