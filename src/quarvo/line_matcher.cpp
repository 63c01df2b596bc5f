/*
 * Finds the lines two lists share and turns them into edit operations. The constructor indexes b
 * by line text. find_longest_match searches one rectangle of the two lists. get_matching_blocks
 * splits the whole range around each longest match, merges touching blocks and caches the result.
 * get_opcodes then labels the gaps between those blocks. The block list is built on the first call
 * and reused after that.
 */
#include "quarvo/line_matcher.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

namespace quarvo::line_matcher {

SequenceMatcher::SequenceMatcher(std::vector<std::string> a, std::vector<std::string> b)
    : a_(std::move(a)), b_(std::move(b)) {
  for (std::size_t j = 0; j < b_.size(); ++j) b2j_[b_[j]].push_back(j);
  const std::size_t n = b_.size();
  if (n >= 200) {
    // With 200 or more lines in b, a line seen more than n / 100 + 1 times is dropped from the
    // index. For n = 250 the limit is 3, so a line appearing 4 times never starts a run.
    const std::size_t ntest = n / 100 + 1;
    std::erase_if(b2j_, [ntest](const auto& entry) { return entry.second.size() > ntest; });
  }
}

Match SequenceMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const {
  std::size_t besti = alo, bestj = blo, bestsize = 0;
  // Run lengths ending at (i - 1, j), keyed by j.
  std::unordered_map<std::size_t, std::size_t> j2len;
  for (std::size_t i = alo; i < ahi; ++i) {
    std::unordered_map<std::size_t, std::size_t> newj2len;
    auto found = b2j_.find(a_[i]);
    if (found != b2j_.end()) {
      for (std::size_t j : found->second) {
        if (j < blo) continue;
        // Positions are pushed in ascending order, so once j reaches bhi every later one is out of
        // range too.
        if (j >= bhi) break;
        std::size_t k = 1;
        if (j > 0) {
          auto prev = j2len.find(j - 1);
          // Extends the run ending at (i - 1, j - 1). Only the previous row is needed, which is
          // why j2len is replaced after each row.
          if (prev != j2len.end()) k = prev->second + 1;
        }
        newj2len[j] = k;
        // Strict comparison keeps the first run found among equal lengths: earliest i, then
        // earliest j.
        if (k > bestsize) {
          besti = i + 1 - k;
          bestj = j + 1 - k;
          bestsize = k;
        }
      }
    }
    j2len = std::move(newj2len);
  }
  // Popular lines were left out of the index: extend the best run over equal
  // lines on both sides.
  while (besti > alo && bestj > blo && a_[besti - 1] == b_[bestj - 1]) {
    --besti;
    --bestj;
    ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi && a_[besti + bestsize] == b_[bestj + bestsize]) {
    ++bestsize;
  }
  return {besti, bestj, bestsize};
}

const std::vector<Match>& SequenceMatcher::get_matching_blocks() {
  if (have_blocks_) return matching_blocks_;
  std::vector<Match> blocks;
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> queue{{0, a_.size(), 0, b_.size()}};
  while (!queue.empty()) {
    auto [alo, ahi, blo, bhi] = queue.back();
    queue.pop_back();
    Match m = find_longest_match(alo, ahi, blo, bhi);
    // A zero-size match means the rectangle shares no indexed line, so it is not split further.
    if (m.size == 0) continue;
    blocks.push_back(m);
    // Only the parts before and after the match are searched again, each only when both sides are
    // non-empty.
    if (alo < m.a && blo < m.b) queue.emplace_back(alo, m.a, blo, m.b);
    if (m.a + m.size < ahi && m.b + m.size < bhi) queue.emplace_back(m.a + m.size, ahi, m.b + m.size, bhi);
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const Match& x, const Match& y) { return std::tie(x.a, x.b, x.size) < std::tie(y.a, y.b, y.size); });
  Match current{};
  for (const Match& m : blocks) {
    // Blocks that touch end to end in both lists merge: (0,0,2) and (2,2,3) become (0,0,5).
    if (current.a + current.size == m.a && current.b + current.size == m.b) {
      current.size += m.size;
    } else {
      if (current.size > 0) matching_blocks_.push_back(current);
      current = m;
    }
  }
  if (current.size > 0) matching_blocks_.push_back(current);
  // The sentinel lets get_opcodes emit a trailing gap up to the ends of both lists.
  matching_blocks_.push_back({a_.size(), b_.size(), 0});
  have_blocks_ = true;
  return matching_blocks_;
}

std::vector<Opcode> SequenceMatcher::get_opcodes() {
  std::vector<Opcode> codes;
  std::size_t i = 0, j = 0;
  for (const Match& m : get_matching_blocks()) {
    std::string tag;
    // A gap in both lists is a replace, in a alone a delete, in b alone an insert. From i=0, j=0,
    // block (2,1,3) gives replace [0,2)->[0,1), then equal [2,5)->[1,4).
    if (i < m.a && j < m.b) {
      tag = "replace";
    } else if (i < m.a) {
      tag = "delete";
    } else if (j < m.b) {
      tag = "insert";
    }
    if (!tag.empty()) codes.push_back({tag, i, m.a, j, m.b});
    i = m.a + m.size;
    j = m.b + m.size;
    // The sentinel has size 0, so it adds no equal entry.
    if (m.size > 0) codes.push_back({"equal", m.a, i, m.b, j});
  }
  return codes;
}

}  // namespace quarvo::line_matcher
