#pragma once

// Gitignore-style path patterns with git's wildmatch rules.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace ignore {

// A line that cannot be used as a pattern.
class PatternError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  ~PatternError() override;
};

// git's wildmatch with the path-name rule: "*" and "?" never match "/", a
// "**" segment spans any number of segments. Returns true on a match.
bool wildmatch(std::string_view pattern, std::string_view text);

struct Pattern {
  std::string glob;       // escapes kept, without "!", a leading "/" and one trailing "/"
  bool negated = false;   // "!pattern": re-includes
  bool dir_only = false;  // "pattern/": directories only; "pattern//" matches nothing
  bool anchored = false;  // held a leading or inner "/": relative to the root
};

// An ordered pattern list; later patterns override earlier ones.
class PathSpec {
 public:
  PathSpec() = default;
  // Lines as read (terminators allowed); blank lines and "#" comments are no pattern.
  explicit PathSpec(const std::vector<std::string>& lines);

  // `path` is relative to the root with "/" separators; a trailing "/" marks a
  // directory. True when the last pattern that applies is not a negation. A
  // pattern that matches a directory applies to everything below it; "dir/**"
  // matches what lies below dir, not dir itself.
  bool match_file(std::string_view path) const;

  // Ascending indices of the patterns that match a folder or a folder above it:
  // what a walk carries down so that the entries below a folder are decided
  // without testing the folders above them again.
  using Trail = std::vector<std::uint32_t>;

  // The trail of the folders above `path` (given as to match_file).
  Trail trail_above(std::string_view path) const;
  // The trail below the folder `folder` (no trailing "/") whose own folders above have `above`.
  Trail extend(const Trail& above, std::string_view folder) const;
  // match_file for `path` (no trailing "/"; `is_dir` marks a folder) whose folders above have `above`.
  bool match_below(const Trail& above, std::string_view path, bool is_dir) const;

  const std::vector<Pattern>& patterns() const { return patterns_; }
  bool empty() const { return patterns_.empty(); }

  // The pattern of one line, or false for a blank line or a comment.
  static bool parse_line(std::string_view line, Pattern& out);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>>;

 private:
  // Every pattern that matches `path` itself, ascending.
  void matching(std::string_view path, bool is_dir, std::vector<std::uint32_t>& out) const;
  // Patterns found through the tables, unordered (a folder-only one only when `is_dir`).
  void table_hits(std::string_view path, bool is_dir, std::vector<std::uint32_t>& out) const;
  bool general_matches(std::uint32_t index, std::string_view path, bool is_dir) const;

  std::vector<Pattern> patterns_;
  Table names_;                         // unanchored literal: the base name
  Table paths_;                         // anchored literal: the whole path
  Table suffixes_;                      // unanchored "*.ext": ".ext", matched at each "." of the base name
  std::vector<std::uint32_t> general_;  // all others, ascending
};

}  // namespace ignore

QUARVO_EXPORT_END
