#include "platform/ignore/ignore.hpp"

#include <cstring>

namespace ignore {

PatternError::~PatternError() = default;

namespace {

enum class Result { MATCH, NOMATCH, ABORT_ALL, ABORT_TO_STARSTAR };

using It = const char*;

bool class_matches(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  known = false;
  return false;
}

// One bracket expression at `p` ("[" ... "]") against the character `t`.
// Leaves `p` on the closing "]".
Result bracket(It& p, It pend, unsigned char t) {
  ++p;
  bool negated = false;
  if (p < pend && (*p == '!' || *p == '^')) {
    negated = true;
    ++p;
  }
  bool matched = false;
  unsigned char prev = 0;
  bool first = true;
  while (first || *p != ']') {
    first = false;
    if (p >= pend) return Result::ABORT_ALL;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      if (++p >= pend) return Result::ABORT_ALL;
      c = static_cast<unsigned char>(*p);
      if (t == c) matched = true;
    } else if (c == '-' && prev != 0 && p + 1 < pend && p[1] != ']') {
      ++p;
      unsigned char hi = static_cast<unsigned char>(*p);
      if (hi == '\\') {
        if (++p >= pend) return Result::ABORT_ALL;
        hi = static_cast<unsigned char>(*p);
      }
      if (t >= prev && t <= hi) matched = true;
      c = 0;
    } else if (c == '[' && p + 1 < pend && p[1] == ':') {
      std::string_view rest(p + 2, static_cast<std::size_t>(pend - (p + 2)));
      auto end = rest.find(":]");
      if (end == std::string_view::npos) {
        if (t == '[') matched = true;
      } else {
        bool known = false;
        if (class_matches(rest.substr(0, end), t, known)) matched = true;
        if (!known) return Result::ABORT_ALL;
        p += 2 + end + 1;  // onto the "]" of ":]"
        c = 0;
      }
    } else if (t == c) {
      matched = true;
    }
    prev = c;
    ++p;
    if (p >= pend) return Result::ABORT_ALL;
  }
  if (matched == negated || t == '/') return Result::NOMATCH;
  return Result::MATCH;
}

Result dowild(It pstart, It p, It pend, It t, It tend) {
  for (; p < pend; ++p, ++t) {
    if (t >= tend && *p != '*') return Result::ABORT_ALL;
    switch (*p) {
      case '\\':
        ++p;
        if (p >= pend || *t != *p) return Result::NOMATCH;
        break;
      case '?':
        if (*t == '/') return Result::NOMATCH;
        break;
      case '[': {
        Result r = bracket(p, pend, static_cast<unsigned char>(*t));
        if (r != Result::MATCH) return r;
        break;
      }
      case '*': {
        bool match_slash = false;
        It star = p;
        while (p + 1 < pend && p[1] == '*') ++p;
        It next = p + 1;
        if (p != star) {
          bool at_start = star == pstart || star[-1] == '/';
          bool at_end = next == pend || *next == '/' || (next[0] == '\\' && next + 1 < pend && next[1] == '/');
          if (at_start && at_end) {
            if (next < pend && *next == '/' && dowild(pstart, next + 1, pend, t, tend) == Result::MATCH) {
              return Result::MATCH;
            }
            match_slash = true;
          }
        }
        p = next;
        if (p == pend) {
          if (!match_slash && std::memchr(t, '/', static_cast<std::size_t>(tend - t)) != nullptr) {
            return Result::NOMATCH;
          }
          return Result::MATCH;
        }
        if (!match_slash && *p == '/') {
          auto* slash = static_cast<It>(std::memchr(t, '/', static_cast<std::size_t>(tend - t)));
          if (slash == nullptr) return Result::NOMATCH;
          t = slash;
          break;  // the loop step consumes both slashes
        }
        for (; t < tend; ++t) {
          Result r = dowild(pstart, p, pend, t, tend);
          if (r != Result::NOMATCH) {
            if (!match_slash || r != Result::ABORT_TO_STARSTAR) return r;
          } else if (!match_slash && *t == '/') {
            return Result::ABORT_TO_STARSTAR;
          }
        }
        return Result::ABORT_ALL;
      }
      default:
        if (*t != *p) return Result::NOMATCH;
        break;
    }
  }
  return t >= tend ? Result::MATCH : Result::NOMATCH;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  It p = pattern.data();
  It t = text.data();
  return dowild(p, p, p + pattern.size(), t, t + text.size()) == Result::MATCH;
}

bool PathSpec::parse_line(std::string_view line, Pattern& out) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  // Trailing white space goes, unless escaped with a backslash.
  while (!line.empty() && is_space(line.back())) {
    std::size_t n = line.size() - 1;
    std::size_t backslashes = 0;
    while (backslashes < n && line[n - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  if (line.empty() || line.front() == '#') return false;
  Pattern pat;
  if (line.front() == '!') {
    pat.negated = true;
    line.remove_prefix(1);
  }
  // One trailing "/" marks a folder pattern; any further one stays in the
  // glob, which then matches no path (paths carry no trailing "/").
  if (!line.empty() && line.back() == '/') {
    pat.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return false;
  {
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) throw PatternError("pattern ends with an escape character: " + std::string(line));
  }
  if (line.find('/') != std::string_view::npos) {
    pat.anchored = true;
    if (line.front() == '/') line.remove_prefix(1);
    if (line.empty()) return false;
  }
  pat.glob = std::string(line);
  out = std::move(pat);
  return true;
}

PathSpec::PathSpec(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    Pattern p;
    if (parse_line(line, p)) patterns_.push_back(std::move(p));
  }
}

namespace {

// 2 when the pattern matches the path itself, 1 when it matches only a
// folder above it, 0 when it does not apply.
int applies(const Pattern& pat, const std::vector<std::pair<std::string_view, bool>>& candidates) {
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    // The path itself first, then the folders above it.
    std::size_t i = k == 0 ? candidates.size() - 1 : k - 1;
    auto [path, is_dir] = candidates[i];
    int priority = i + 1 == candidates.size() ? 2 : 1;
    if (pat.dir_only && !is_dir) continue;
    bool hit = false;
    if (pat.anchored) {
      hit = wildmatch(pat.glob, path);
    } else {
      auto slash = path.rfind('/');
      hit = wildmatch(pat.glob, slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    if (hit) return priority;
  }
  return 0;
}

}  // namespace

bool PathSpec::match_file(std::string_view path) const {
  bool trailing = !path.empty() && path.back() == '/';
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return false;
  // Each folder above the path, then the path itself.
  std::vector<std::pair<std::string_view, bool>> candidates;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && i > 0) candidates.emplace_back(path.substr(0, i), true);
  }
  candidates.emplace_back(path, trailing);
  // Later patterns override earlier ones, except that a re-include through a
  // folder above the path does not undo a pattern naming the path itself.
  bool ignored = false;
  int current = 0;
  for (const auto& pat : patterns_) {
    int priority = applies(pat, candidates);
    if (priority == 0) continue;
    if ((!pat.negated && priority == 1) || priority >= current) {
      ignored = !pat.negated;
      current = priority;
    }
  }
  return ignored;
}

}  // namespace ignore
