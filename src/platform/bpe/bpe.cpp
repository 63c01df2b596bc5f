#include "platform/bpe/bpe.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <utility>

#include "platform/pytext/utf8.hpp"

namespace bpe {
namespace {

namespace fs = std::filesystem;

// The exact split pattern, with the classes of the Unicode version the encoding
// was made with.
constexpr char O200K_PATTERN[] =
#include "o200k_pattern.inc"
    ;

// The official split pattern, read with PCRE2's own Unicode classes. It splits
// as the exact one does on text without any of the FAST_GUARD code points, and
// is faster on text that is not ASCII.
constexpr char O200K_FAST_PATTERN[] =
    R"__([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)__"
    R"__(|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)__"
    R"__(|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)__";

#include "o200k_fast_guard.inc"

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();

// Pieces up to this many bytes are merged in place by rescanning; longer ones
// through a heap, which keeps a long piece from taking quadratic time.
constexpr std::size_t SHORT_PIECE = 64;

// Rank of each token's bytes: an open-addressing table over the token list.
// A slot holds the first eight bytes of its token, so most lookups (tokens are
// mostly short) touch one slot and nothing else.
class RankTable {
 public:
  // Returns the first rank whose bytes an earlier rank already has, or NONE.
  std::uint32_t build(const std::string& bytes, const std::vector<std::uint32_t>& offsets) {
    bytes_ = &bytes;
    offsets_ = &offsets;
    std::size_t n = offsets.size() - 1;
    std::size_t size = 16;
    while (size < n * 2 + 2) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (std::uint32_t rank = 0; rank < n; ++rank) {
      const char* p = bytes.data() + offsets[rank];
      std::size_t len = offsets[rank + 1] - offsets[rank];
      if (len > std::numeric_limits<std::uint32_t>::max()) return rank;
      Key k = key(p, len);
      for (std::size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
        Slot& s = slots_[i];
        if (s.rank_plus_one == 0) {
          s = {k.head, rank + 1, static_cast<std::uint32_t>(len)};
          break;
        }
        if (matches(s, k, p, len)) return rank;
      }
    }
    return NONE;
  }

  std::uint32_t find(const char* p, std::size_t len) const {
    Key k = key(p, len);
    for (std::size_t i = k.hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.rank_plus_one == 0) return NONE;
      if (matches(s, k, p, len)) return s.rank_plus_one - 1;
    }
  }

 private:
  struct Slot {
    std::uint64_t head = 0;           // the first eight bytes, zero-padded
    std::uint32_t rank_plus_one = 0;  // 0: empty
    std::uint32_t len = 0;
  };
  struct Key {
    std::uint64_t head;
    std::uint64_t hash;
  };

  static Key key(const char* p, std::size_t len) {
    std::uint64_t head = 0;
    std::memcpy(&head, p, std::min<std::size_t>(len, 8));
    std::uint64_t h = (head ^ (len * 0x9e3779b97f4a7c15ULL)) * 0xbf58476d1ce4e5b9ULL;
    for (std::size_t at = 8; at < len; at += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p + at, std::min<std::size_t>(len - at, 8));
      h = ((h ^ (h >> 29)) ^ w) * 0x94d049bb133111ebULL;
    }
    h ^= h >> 32;
    h *= 0xd6e8feb86659fd93ULL;
    h ^= h >> 32;
    return {head, h};
  }

  bool matches(const Slot& s, const Key& k, const char* p, std::size_t len) const {
    if (s.head != k.head || s.len != len) return false;
    if (len <= 8) return true;
    std::uint32_t b = (*offsets_)[s.rank_plus_one - 1];
    return std::memcmp(bytes_->data() + b + 8, p + 8, len - 8) == 0;
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  const std::string* bytes_ = nullptr;
  const std::vector<std::uint32_t>* offsets_ = nullptr;
};

// Match data and JIT stack for one compiled pattern, owned by one thread.
struct MatchState {
  const pcre2_code* code = nullptr;
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  ~MatchState() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
  }
};

MatchState& match_state(const pcre2_code* code) {
  thread_local std::vector<std::unique_ptr<MatchState>> states;
  for (auto& s : states)
    if (s->code == code) return *s;
  auto s = std::make_unique<MatchState>();
  s->code = code;
  s->data = pcre2_match_data_create_from_pattern(code, nullptr);
  s->context = pcre2_match_context_create(nullptr);
  s->jit_stack = pcre2_jit_stack_create(32 * 1024, 16 * 1024 * 1024, nullptr);
  if (!s->data || !s->context || !s->jit_stack) throw std::bad_alloc();
  pcre2_jit_stack_assign(s->context, nullptr, s->jit_stack);
  states.push_back(std::move(s));
  return *states.back();
}

std::string pcre2_message(int code) {
  std::array<PCRE2_UCHAR, 256> buf{};
  pcre2_get_error_message(code, buf.data(), buf.size());
  return reinterpret_cast<const char*>(buf.data());
}

// Where the data files are: share/quarvo beside the folder of this library.
fs::path data_dir() {
  static const char anchor = 0;
  Dl_info info{};
  if (!dladdr(&anchor, &info) || !info.dli_fname)
    throw DataError("bpe: cannot tell where the tokenizer library lies, so its rank data cannot be found");
  std::error_code ec;
  fs::path lib = fs::weakly_canonical(info.dli_fname, ec);
  if (ec) lib = info.dli_fname;
  return lib.parent_path().parent_path() / "share" / "quarvo";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw DataError("bpe: the rank file " + path.string() +
                    " is missing (the build copies it there from the data that"
                    " scripts/fetch_tokenizer_data.sh fetches)");
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw DataError("bpe: cannot read the rank file " + path.string());
  return std::move(out).str();
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Appends the bytes of one base64 text (with its "=" padding); false when malformed.
bool append_base64(std::string& out, std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  std::uint32_t acc = 0;
  std::size_t bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    int v = base64_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

struct SpecialToken {
  std::string text;
  std::uint32_t id;
};

// A model name that the o200k_base encoding serves, exactly or by its prefix.
bool is_o200k_model(std::string_view model) {
  static constexpr std::string_view NAMES[] = {"o1", "o3", "o4-mini", "gpt-5", "gpt-4.1", "gpt-4o"};
  static constexpr std::string_view PREFIXES[] = {"o1-",      "o3-",         "o4-mini-", "gpt-5-",   "gpt-4.5-",
                                                  "gpt-4.1-", "chatgpt-4o-", "gpt-4o-",  "ft:gpt-4o"};
  for (auto n : NAMES)
    if (model == n) return true;
  for (auto p : PREFIXES)
    if (model.starts_with(p)) return true;
  return false;
}

}  // namespace

struct Encoding::Impl {
  std::string name;
  std::string bytes;                   // token byte strings, in rank order
  std::vector<std::uint32_t> offsets;  // rank -> start in `bytes`; one more at the end
  RankTable ranks;
  std::vector<SpecialToken> specials;
  std::vector<std::string> special_texts;
  pcre2_code* pattern = nullptr;       // the exact split pattern
  pcre2_code* fast_pattern = nullptr;  // or none, when PCRE2's tables are not those it was checked with
  std::vector<std::uint64_t> guard;    // bit per code point: FAST_GUARD

  ~Impl() {
    pcre2_code_free(pattern);
    pcre2_code_free(fast_pattern);
  }

  std::uint32_t rank_count() const { return static_cast<std::uint32_t>(offsets.size() - 1); }

  void load_ranks(const std::string& text, const std::string& where) {
    offsets.clear();
    bytes.clear();
    bytes.reserve(text.size() / 2);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // rank order: (start, end)
    std::size_t line_no = 0;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t eol = text.find('\n', pos);
      if (eol == std::string::npos) eol = text.size();
      std::string_view line(text.data() + pos, eol - pos);
      pos = eol + 1;
      ++line_no;
      if (line.empty()) continue;
      auto bad = [&] {
        return DataError("bpe: " + where + ":" + std::to_string(line_no) + ": not \"<base64> <rank>\"");
      };
      std::size_t sp = line.find(' ');
      if (sp == std::string_view::npos || sp + 1 >= line.size()) throw bad();
      std::uint64_t rank = 0;
      for (char c : line.substr(sp + 1)) {
        if (c < '0' || c > '9' || rank > 10'000'000) throw bad();
        rank = rank * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (rank != spans.size())
        throw DataError("bpe: " + where + ":" + std::to_string(line_no) + ": rank " + std::to_string(rank) + " where " +
                        std::to_string(spans.size()) + " was expected");
      auto start = static_cast<std::uint32_t>(bytes.size());
      if (!append_base64(bytes, line.substr(0, sp)) || bytes.size() == start) throw bad();
      spans.emplace_back(start, static_cast<std::uint32_t>(bytes.size()));
    }
    offsets.reserve(spans.size() + 1);
    for (auto& s : spans) offsets.push_back(s.first);
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    if (std::uint32_t dup = ranks.build(bytes, offsets); dup != NONE)
      throw DataError("bpe: " + where + " lists one byte string twice (rank " + std::to_string(dup) + ")");
    for (int b = 0; b < 256; ++b) {
      char c = static_cast<char>(b);
      if (ranks.find(&c, 1) == NONE)
        throw DataError("bpe: " + where + " has no token for the byte " + std::to_string(b));
    }
  }

  static pcre2_code* compile(const char* source) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                                     &err, &offset, nullptr);
    if (!code)
      throw std::logic_error("bpe: the split pattern does not compile at " + std::to_string(offset) + ": " +
                             pcre2_message(err));
    // Without JIT (no executable memory, say) matching still works, only slower.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return code;
  }

  void compile_patterns() {
    pattern = compile(O200K_PATTERN);
    std::array<char, 64> version{};
    pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, version.data());
    if (std::string_view(version.data()) != FAST_GUARD_UNICODE_VERSION) return;
    guard.assign(0x110000 / 64, 0);
    for (auto [lo, hi] : FAST_GUARD)
      for (char32_t c = lo; c <= hi; ++c) guard[c / 64] |= std::uint64_t{1} << (c % 64);
    fast_pattern = compile(O200K_FAST_PATTERN);
  }

  // The pattern to split valid UTF-8 text with.
  const pcre2_code* pattern_for(std::string_view text) const {
    if (!fast_pattern) return pattern;
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
      unsigned char b = *p;
      char32_t c;
      if (b < 0x80) {
        ++p;
        continue;
      } else if (b < 0xE0) {
        c = (b & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        p += 2;
      } else if (b < 0xF0) {
        c = (b & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        p += 3;
      } else {
        c = (b & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
        p += 4;
      }
      if (guard[c / 64] >> (c % 64) & 1) return pattern;
    }
    return fast_pattern;
  }

  // Calls emit(rank) for each token of one piece, in order.
  template <class Emit>
  void merge_piece(const char* p, std::size_t n, Emit&& emit) const {
    if (std::uint32_t whole = ranks.find(p, n); whole != NONE) {
      emit(whole);
      return;
    }
    if (n <= SHORT_PIECE)
      merge_short(p, n, emit);
    else
      merge_long(p, n, emit);
  }

  // Merges the adjacent pair with the lowest rank, the leftmost among equals,
  // until no adjacent pair is a token.
  template <class Emit>
  void merge_short(const char* p, std::size_t n, Emit& emit) const {
    struct Part {
      std::uint32_t start;
      std::uint32_t token;      // the part's own token
      std::uint32_t pair_rank;  // rank of this part joined with the next one
    };
    std::array<Part, SHORT_PIECE + 1> parts;
    std::size_t count = n + 1;  // the last part is an end marker
    for (std::size_t i = 0; i < n; ++i) {
      parts[i].start = static_cast<std::uint32_t>(i);
      parts[i].token = ranks.find(p + i, 1);
      parts[i].pair_rank = i + 1 < n ? ranks.find(p + i, 2) : NONE;
    }
    parts[n] = {static_cast<std::uint32_t>(n), NONE, NONE};
    auto span_rank = [&](std::size_t from, std::size_t to) {  // parts [from, to)
      return to < count ? ranks.find(p + parts[from].start, parts[to].start - parts[from].start) : NONE;
    };
    for (;;) {
      std::size_t best = 0;
      std::uint32_t best_rank = NONE;
      for (std::size_t i = 0; i + 1 < count; ++i)
        if (parts[i].pair_rank < best_rank) {
          best_rank = parts[i].pair_rank;
          best = i;
        }
      if (best_rank == NONE) break;
      parts[best].token = best_rank;
      parts[best].pair_rank = span_rank(best, best + 3);
      if (best > 0) parts[best - 1].pair_rank = span_rank(best - 1, best + 2);
      std::copy(parts.begin() + static_cast<std::ptrdiff_t>(best) + 2,
                parts.begin() + static_cast<std::ptrdiff_t>(count),
                parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
      --count;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) emit(parts[i].token);
  }

  // The same merge order over a linked list with a min-heap of candidate pairs.
  template <class Emit>
  void merge_long(const char* p, std::size_t n, Emit& emit) const {
    if (n >= NONE) throw std::length_error("bpe: a piece of 4 GiB or more");
    // Part i starts at byte i; parts that were merged into their left
    // neighbour are skipped by the links.
    std::vector<std::uint32_t> next(n), prev(n), token(n), pair_rank(n);
    std::vector<std::uint64_t> heap;  // (rank << 32) | part, smallest first
    heap.reserve(n);
    auto push = [&](std::uint32_t rank, std::size_t part) {
      if (rank == NONE) return;
      heap.push_back((static_cast<std::uint64_t>(rank) << 32) | part);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    };
    for (std::size_t i = 0; i < n; ++i) {
      next[i] = static_cast<std::uint32_t>(i + 1);
      prev[i] = static_cast<std::uint32_t>(i) - 1;  // NONE for the first part
      token[i] = ranks.find(p + i, 1);
      pair_rank[i] = i + 1 < n ? ranks.find(p + i, 2) : NONE;
    }
    for (std::size_t i = 0; i + 1 < n; ++i)
      if (pair_rank[i] != NONE) heap.push_back((static_cast<std::uint64_t>(pair_rank[i]) << 32) | i);
    std::make_heap(heap.begin(), heap.end(), std::greater<>());
    auto end_of = [&](std::uint32_t part) { return part < n ? next[part] : static_cast<std::uint32_t>(n); };
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      std::uint64_t top = heap.back();
      heap.pop_back();
      auto rank = static_cast<std::uint32_t>(top >> 32);
      auto i = static_cast<std::uint32_t>(top & 0xFFFFFFFFu);
      // A part that was merged away has pair_rank NONE; a part whose pair has
      // changed since has another pair_rank.
      if (pair_rank[i] != rank) continue;
      std::uint32_t j = next[i];
      std::uint32_t k = next[j];  // the part after the merged pair, or n
      token[i] = rank;
      pair_rank[j] = NONE;
      next[i] = k;
      if (k < n) prev[k] = i;
      pair_rank[i] = k < n ? ranks.find(p + i, end_of(k) - i) : NONE;
      push(pair_rank[i], i);
      if (std::uint32_t h = prev[i]; h != NONE) {
        pair_rank[h] = ranks.find(p + h, k - h);
        push(pair_rank[h], h);
      }
    }
    for (std::uint32_t i = 0; i < n; i = next[i]) emit(token[i]);
  }

  // Splits valid UTF-8 text with `code` into pieces and emits the tokens of each.
  template <class Emit>
  void encode_valid(std::string_view text, const pcre2_code* code, Emit&& emit) const {
    if (text.empty()) return;
    MatchState& st = match_state(code);
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(st.data);
    for (std::size_t pos = 0; pos < text.size();) {
      int rc = pcre2_match(code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, st.data, st.context);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) throw std::runtime_error("bpe: splitting the text failed: " + pcre2_message(rc));
      std::size_t from = ov[0], to = ov[1];
      if (to <= from) {  // an empty match: step over one character
        pos = from + 1;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
        continue;
      }
      merge_piece(text.data() + from, to - from, emit);
      pos = to;
    }
  }

  template <class Emit>
  void encode_ordinary(std::string_view text, Emit&& emit) const {
    if (pytext::is_valid_utf8(text)) {
      encode_valid(text, pattern_for(text), emit);
    } else {
      std::string clean = pytext::decode_replace(text);
      encode_valid(clean, pattern_for(clean), emit);
    }
  }
};

Encoding::Encoding(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoding::~Encoding() = default;

const std::string& Encoding::name() const { return impl_->name; }

const std::vector<std::string>& Encoding::special_tokens() const { return impl_->special_texts; }

std::vector<std::uint32_t> Encoding::encode_ordinary(std::string_view text) const {
  std::vector<std::uint32_t> out;
  out.reserve(text.size() / 4 + 1);
  impl_->encode_ordinary(text, [&](std::uint32_t t) { out.push_back(t); });
  return out;
}

std::size_t Encoding::count(std::string_view text) const {
  std::size_t n = 0;
  impl_->encode_ordinary(text, [&](std::uint32_t) { ++n; });
  return n;
}

std::vector<std::uint32_t> Encoding::encode(std::string_view text,
                                            const std::vector<std::string>& allowed_special) const {
  std::string clean;
  if (!pytext::is_valid_utf8(text)) {
    clean = pytext::decode_replace(text);
    text = clean;
  }
  std::vector<const SpecialToken*> allowed;
  std::size_t first_bad = std::string_view::npos;
  const SpecialToken* bad = nullptr;
  for (const auto& s : impl_->specials) {
    if (std::find(allowed_special.begin(), allowed_special.end(), s.text) != allowed_special.end()) {
      allowed.push_back(&s);
    } else if (auto at = text.find(s.text); at < first_bad) {
      first_bad = at;
      bad = &s;
    }
  }
  if (bad)
    throw DisallowedSpecialToken("Encountered text corresponding to disallowed special token '" + bad->text + "'");

  std::vector<std::uint32_t> out;
  out.reserve(text.size() / 4 + 1);
  auto emit = [&](std::uint32_t t) { out.push_back(t); };
  const pcre2_code* code = impl_->pattern_for(text);
  for (std::size_t pos = 0;;) {
    std::size_t at = std::string_view::npos;
    const SpecialToken* hit = nullptr;
    for (const auto* s : allowed)
      if (auto f = text.find(s->text, pos); f < at) {
        at = f;
        hit = s;
      }
    impl_->encode_valid(text.substr(pos, hit ? at - pos : std::string_view::npos), code, emit);
    if (!hit) break;
    out.push_back(hit->id);
    pos = at + hit->text.size();
  }
  return out;
}

std::string Encoding::decode(std::span<const std::uint32_t> tokens) const {
  std::string bytes;
  const Impl& im = *impl_;
  for (std::uint32_t t : tokens) {
    if (t < im.rank_count()) {
      bytes.append(im.bytes, im.offsets[t], im.offsets[t + 1] - im.offsets[t]);
      continue;
    }
    auto s = std::find_if(im.specials.begin(), im.specials.end(), [&](const SpecialToken& x) { return x.id == t; });
    if (s == im.specials.end()) throw std::invalid_argument("bpe: " + std::to_string(t) + " is no token of " + im.name);
    bytes += s->text;
  }
  if (pytext::is_valid_utf8(bytes)) return bytes;
  return pytext::decode_replace(bytes);
}

namespace {

const Encoding& o200k_base() {
  // Built on first use and never destroyed, so threads still counting while
  // the process exits do not meet a destroyed encoding.
  static const Encoding* const encoding = [] {
    auto impl = std::make_unique<Encoding::Impl>();
    impl->name = "o200k_base";
    fs::path file = data_dir() / "o200k_base.tiktoken";
    impl->load_ranks(read_file(file), file.string());
    impl->specials = {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}};
    for (const auto& s : impl->specials) {
      if (s.id < impl->rank_count())
        throw DataError("bpe: " + file.string() + " has a rank that belongs to a special token");
      impl->special_texts.push_back(s.text);
    }
    impl->compile_patterns();
    return new Encoding(std::move(impl));
  }();
  return *encoding;
}

}  // namespace

const Encoding& get_encoding(std::string_view name) {
  if (name == "o200k_base") return o200k_base();
  throw UnknownEncoding("Unknown encoding " + std::string(name));
}

const Encoding& encoding_for_model(std::string_view model) {
  if (is_o200k_model(model)) return o200k_base();
  throw UnknownEncoding("Could not automatically map " + std::string(model) + " to a tokeniser");
}

}  // namespace bpe
