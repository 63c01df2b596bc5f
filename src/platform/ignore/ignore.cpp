/*
 * Matches slash-separated paths against gitignore-style patterns. wildmatch drives dowild, a
 * recursive matcher that walks the pattern and the text side by side, with bracket handling
 * "[...]" sets. PathSpec parses each line with parse_line, then files every pattern by its index
 * into one of three hash tables (names_, paths_, suffixes_) or into the general_ list. A query
 * therefore finds literal and "*.ext" patterns by lookup and runs wildmatch only for the rest.
 * match_file collects a trail of the patterns that match each folder above the path, then
 * match_below weighs that trail against the path's own matches from the last pattern back.
 * trail_above and extend let a tree walk carry a trail downward instead of retesting every parent
 * folder.
 */
#include "platform/ignore/ignore.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace ignore {

PatternError::~PatternError() = default;

namespace {

// MATCH and NOMATCH are ordinary answers. ABORT_ALL tells every enclosing star loop to stop trying
// later text positions. ABORT_TO_STARSTAR stops single-star loops but lets a "**" loop keep
// trying.
enum class Result { MATCH, NOMATCH, ABORT_ALL, ABORT_TO_STARSTAR };

using It = const char*;

// Sets `known` false only for an unrecognised class name; bracket turns that into ABORT_ALL. The
// tests are the <cctype> ones, applied to the unsigned byte.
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
  // Step past the opening "[".
  ++p;
  bool negated = false;
  if (p < pend && (*p == '!' || *p == '^')) {
    negated = true;
    ++p;
  }
  bool matched = false;
  unsigned char prev = 0;
  // `first` lets a "]" right after "[" or "[!" count as a member, as in "[]a]", instead of closing
  // the set.
  bool first = true;
  while (first || *p != ']') {
    first = false;
    // An unterminated set aborts the whole match, since no other split of the text can repair the
    // pattern.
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
    // prev remembers this member as the start of a possible range. Running off the pattern before
    // "]" aborts.
    prev = c;
    ++p;
    if (p >= pend) return Result::ABORT_ALL;
  }
  // A "/" never matches a set, not even a negated one. For "[!a]" against 'a', matched and negated
  // are both true, which gives NOMATCH.
  if (matched == negated || t == '/') return Result::NOMATCH;
  return Result::MATCH;
}

// pstart stays fixed so a star run can tell whether it begins a segment. Text running out before a
// non-star pattern character yields ABORT_ALL: later start positions only leave less text, so they
// cannot match either.
Result dowild(It pstart, It p, It pend, It t, It tend) {
  for (; p < pend; ++p, ++t) {
    if (t >= tend && *p != '*') return Result::ABORT_ALL;
    switch (*p) {
      // A backslash makes the next pattern character literal. A backslash at the very end matches
      // nothing.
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
        // A trailing single star matches only if no "/" is left in the text. A trailing "**"
        // matches everything that remains.
        if (p == pend) {
          if (!match_slash && std::memchr(t, '/', static_cast<std::size_t>(tend - t)) != nullptr) {
            return Result::NOMATCH;
          }
          return Result::MATCH;
        }
        // A single star cannot cross "/". When the star is followed by "/", jump straight to the
        // next "/" in the text; if there is none, the match fails.
        if (!match_slash && *p == '/') {
          auto* slash = static_cast<It>(std::memchr(t, '/', static_cast<std::size_t>(tend - t)));
          if (slash == nullptr) return Result::NOMATCH;
          t = slash;
          break;  // the loop step consumes both slashes
        }
        // Try the rest of the pattern at every text position. A single star that meets a "/" it
        // cannot cross returns ABORT_TO_STARSTAR, so only an enclosing "**" keeps searching.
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
  // The pattern is used up; it matches only if the text is too.
  return t >= tend ? Result::MATCH : Result::NOMATCH;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  It p = pattern.data();
  It t = text.data();
  return dowild(p, p, p + pattern.size(), t, t + text.size()) == Result::MATCH;
}

// Line terminators are removed first, so trailing CR or LF never counts as an escaped space.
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
  // Only an unescaped "#" starts a comment. A leading "\#" stays in the glob, and wildmatch reads
  // it as a literal "#".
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
  // A lone "!" or "/" leaves nothing and gives no pattern.
  if (line.empty()) return false;
  {
    // An odd run of trailing backslashes would leave the glob ending in an escape: "foo\" throws,
    // "foo\\" does not.
    std::size_t backslashes = 0;
    while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) throw PatternError("pattern ends with an escape character: " + std::string(line));
  }
  // Any "/" still present anchors the pattern to the root. A leading one is then dropped, so "/a"
  // and "a/b" are both matched against the whole path.
  if (line.find('/') != std::string_view::npos) {
    pat.anchored = true;
    if (line.front() == '/') line.remove_prefix(1);
    if (line.empty()) return false;
  }
  pat.glob = std::string(line);
  out = std::move(pat);
  return true;
}

namespace {

// True when the glob has no wildcard or escape, so plain string equality decides a match.
bool is_literal(std::string_view glob) { return glob.find_first_of("*?[\\") == std::string_view::npos; }

std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Both inputs must be ascending. The union replaces `b` and stays ascending.
void sorted_union(const std::vector<std::uint32_t>& a, std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  b = std::move(out);
}

}  // namespace

// Indices are positions in patterns_, so every table keeps the original order. A literal with no
// anchor is keyed by base name; an anchored literal is keyed by the whole path.
PathSpec::PathSpec(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    Pattern p;
    if (parse_line(line, p)) patterns_.push_back(std::move(p));
  }
  for (std::uint32_t i = 0; i < patterns_.size(); ++i) {
    const std::string& glob = patterns_[i].glob;
    if (is_literal(glob)) {
      (patterns_[i].anchored ? paths_ : names_)[glob].push_back(i);
    } else if (!patterns_[i].anchored && glob.size() > 2 && glob[0] == '*' && glob[1] == '.' &&
               is_literal(std::string_view(glob).substr(1))) {
      // A base name holds no "/", so a single "*" before a literal tail matches
      // exactly the names ending in that tail.
      suffixes_[glob.substr(1)].push_back(i);
    } else {
      general_.push_back(i);
    }
  }
}

// The suffix table is probed at every "." of the base name: "a.tar.gz" looks up ".tar.gz" and then
// ".gz", which finds both "*.tar.gz" and "*.gz".
void PathSpec::table_hits(std::string_view path, bool is_dir, std::vector<std::uint32_t>& out) const {
  auto add = [&](const Table& table, std::string_view key) {
    if (table.empty()) return;
    auto it = table.find(key);
    if (it == table.end()) return;
    for (auto i : it->second) {
      if (is_dir || !patterns_[i].dir_only) out.push_back(i);
    }
  };
  std::string_view name = base_name(path);
  add(names_, name);
  add(paths_, path);
  if (!suffixes_.empty()) {
    for (auto dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
      add(suffixes_, name.substr(dot));
    }
  }
}

// Anchored patterns see the whole path; the others see only its last segment.
bool PathSpec::general_matches(std::uint32_t index, std::string_view path, bool is_dir) const {
  const Pattern& pat = patterns_[index];
  if (pat.dir_only && !is_dir) return false;
  return wildmatch(pat.glob, pat.anchored ? path : base_name(path));
}

// Table hits come unordered and general_ hits follow them, so sorting yields the ascending order
// that sorted_union and match_below rely on.
void PathSpec::matching(std::string_view path, bool is_dir, std::vector<std::uint32_t>& out) const {
  out.clear();
  table_hits(path, is_dir, out);
  for (auto i : general_) {
    if (general_matches(i, path, is_dir)) out.push_back(i);
  }
  std::sort(out.begin(), out.end());
}

// Every "/" after the first character ends a folder above the path. For "a/b/c", the folders "a"
// and "a/b" are matched as directories and their hits are merged.
PathSpec::Trail PathSpec::trail_above(std::string_view path) const {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  Trail trail;
  std::vector<std::uint32_t> hits;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    matching(path.substr(0, i), true, hits);
    if (!hits.empty()) sorted_union(hits, trail);
  }
  return trail;
}

PathSpec::Trail PathSpec::extend(const Trail& above, std::string_view folder) const {
  Trail trail;
  matching(folder, true, trail);
  if (!above.empty()) sorted_union(above, trail);
  return trail;
}

// Later patterns override earlier ones, except that a re-include through a
// folder above the path does not undo a pattern naming the path itself. So,
// from the last pattern back: the first that applies decides, unless it is a
// re-include through a folder above; then the path stays included unless an
// earlier pattern names the path itself and is not undone by it.
bool PathSpec::match_below(const Trail& above, std::string_view path, bool is_dir) const {
  // Three descending streams are merged: the path's table hits, the trail from the folders above,
  // and general_ read backward. Each round takes the largest index left, so patterns are visited
  // from last to first. Example: patterns 0 "d/" and 1 "!d/" with path "d/y". Pattern 1 comes from
  // above and is negated, so through_above is set; pattern 0 also comes from above and returns
  // false.
  if (path.empty()) return false;
  std::vector<std::uint32_t> hits;
  table_hits(path, is_dir, hits);
  std::sort(hits.begin(), hits.end());
  auto h = hits.rbegin();
  auto a = above.rbegin();
  auto g = general_.rbegin();
  bool through_above = false;  // the last pattern that applied re-includes through a folder above
  for (;;) {
    std::int64_t next = -1;
    if (h != hits.rend()) next = std::max<std::int64_t>(next, *h);
    if (a != above.rend()) next = std::max<std::int64_t>(next, *a);
    if (g != general_.rend()) next = std::max<std::int64_t>(next, *g);
    // No pattern applies, so the path is not matched.
    if (next < 0) return false;
    auto index = static_cast<std::uint32_t>(next);
    bool itself = false;
    bool below = false;
    if (h != hits.rend() && *h == index) {
      itself = true;
      ++h;
    }
    if (g != general_.rend() && *g == index) {
      // A general pattern counts as naming the path only if wildmatch says so; its index may also
      // be in the trail.
      itself = itself || general_matches(index, path, is_dir);
      ++g;
    }
    if (a != above.rend() && *a == index) {
      below = true;
      ++a;
    }
    if (!itself && !below) continue;
    bool negated = patterns_[index].negated;
    if (itself) return !negated;
    if (!negated) return !through_above;
    through_above = true;
  }
}

// A trailing "/" marks a directory and is removed. A path made only of slashes matches nothing.
bool PathSpec::match_file(std::string_view path) const {
  bool trailing = !path.empty() && path.back() == '/';
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return false;
  return match_below(trail_above(path), path, trailing);
}

}  // namespace ignore
