#pragma once

// Gitignore-style path patterns with git's wildmatch rules.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

  const std::vector<Pattern>& patterns() const { return patterns_; }
  bool empty() const { return patterns_.empty(); }

  // The pattern of one line, or false for a blank line or a comment.
  static bool parse_line(std::string_view line, Pattern& out);

 private:
  std::vector<Pattern> patterns_;
};

}  // namespace ignore
