#pragma once

// The gestalt (Ratcliff/Obershelp) sequence matcher over lists of lines, as
// Python's difflib.SequenceMatcher(None, a, b) with autojunk on computes it:
// no junk lines, and when b has 200 lines or more, every line occurring more
// than len(b) / 100 + 1 times in b is "popular" and left out of the index.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::line_matcher {

struct Match {
  std::size_t a = 0;     // start in the old list
  std::size_t b = 0;     // start in the new list
  std::size_t size = 0;  // number of equal lines
  bool operator==(const Match&) const = default;
};

struct Opcode {
  std::string tag;  // "replace", "delete", "insert" or "equal"
  std::size_t i1 = 0, i2 = 0, j1 = 0, j2 = 0;
  bool operator==(const Opcode&) const = default;
};

class SequenceMatcher {
 public:
  SequenceMatcher(std::vector<std::string> a, std::vector<std::string> b);

  // The longest matching block inside a[alo:ahi] and b[blo:bhi].
  Match find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const;
  // The matching blocks in ascending order, adjacent blocks merged, ending
  // with the sentinel (len(a), len(b), 0).
  const std::vector<Match>& get_matching_blocks();
  std::vector<Opcode> get_opcodes();

 private:
  std::vector<std::string> a_;
  std::vector<std::string> b_;
  std::unordered_map<std::string, std::vector<std::size_t>> b2j_;
  std::vector<Match> matching_blocks_;
  bool have_blocks_ = false;
};

}  // namespace quarvo::line_matcher

QUARVO_EXPORT_END
