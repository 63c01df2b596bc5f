/*
 * Checks the bpe library's o200k_base encoding against npm tiktoken, run as a node subprocess, and
 * also checks its errors, model lookup, threading, speed and the tokenbench command. Texts go to
 * the reference as a JSON file and tokens come back as a binary file, both kept in a TempDir that
 * is removed afterwards, so every text sent there must be valid UTF-8. Inputs come from
 * hand-picked awkward strings, seeded pseudo-random text, every Unicode scalar value and a corpus
 * gathered from files on the machine. TIKTOKEN_REF_JS, BPE_LIBRARY and TOKENBENCH are
 * string-literal path macros pasted into commands and paths.
 */
#include "platform/bpe/bpe.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/pytext/utf8.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Set only under AddressSanitizer; LongWordIsNotQuadratic uses it to allow a looser time limit.
#define BPE_TEST_INSTRUMENTED 1
#endif
#endif

namespace fs = std::filesystem;
using Tokens = std::vector<std::uint32_t>;

namespace {

// Tests compare addresses obtained through this, expecting the same encoding object on every call.
const bpe::Encoding& o200k() { return bpe::get_encoding("o200k_base"); }

// Creates a fresh directory under the system temp directory and deletes it, with its contents,
// when it goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a mutable
    // std::string and path is taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "bpe_test.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing inside a destructor; a failed removal
    // is ignored.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Writes the bytes unchanged in binary mode, with no newline translation, and throws if the stream
// is in a failed state after the write.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Reads the whole file as raw bytes through its stream buffer.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

// npm tiktoken's encode_ordinary of each text (which must be valid UTF-8).
std::vector<Tokens> reference(const std::vector<std::string>& texts) {
  // The texts travel as one JSON array, so quotes, newlines and control bytes survive; the reply
  // in out.bin holds, for each text in order, a 32-bit count followed by that many 32-bit ids in
  // host byte order. For example the tokens {5, 7} arrive as the three words 2, 5, 7, twelve bytes
  // in all.
  TempDir dir;
  nlohmann::json list = texts;
  write_file(dir.path / "in.json", list.dump());
  // Each path is wrapped in single quotes for the shell.
  std::string cmd = "node '" TIKTOKEN_REF_JS "' encode '" + (dir.path / "in.json").string() + "' '" +
                    (dir.path / "out.bin").string() + "'";
  // Any nonzero status, including node being absent, is reported with the full command and the
  // setup hint.
  int rc = std::system(cmd.c_str());
  if (rc != 0)
    throw std::runtime_error("the reference tokenizer failed (" + cmd +
                             "); scripts/setup.sh --tests installs npm tiktoken in tests/peers");
  std::string bin = read_file(dir.path / "out.bin");
  std::vector<Tokens> out;
  std::size_t pos = 0;
  // word reads the next 4 bytes and advances pos, throwing instead of reading past the end when
  // the reply is shorter than its counts announce.
  auto word = [&] {
    if (pos + 4 > bin.size()) throw std::runtime_error("short reference output");
    std::uint32_t v;
    std::memcpy(&v, bin.data() + pos, 4);
    pos += 4;
    return v;
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The first word sizes the vector, then each element is filled from the words that follow.
    Tokens t(word());
    for (auto& x : t) x = word();
    out.push_back(std::move(t));
  }
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  // reserve sizes the buffer once for all n copies.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Deterministic pseudo-random text drawn from `alphabet` (whole UTF-8 characters).
std::string pseudo_random(const std::vector<std::string>& alphabet, std::size_t chars, std::uint64_t seed) {
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) {
    // One step of a 64-bit linear congruential generator; unsigned overflow wraps, and the high
    // bits left after the shift pick the alphabet entry, so a given seed always yields the same
    // text.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out += alphabet[(seed >> 33) % alphabet.size()];
  }
  return out;
}

std::string describe(const std::string& text) {
  // Shows at most the first 60 bytes; that cut may split a multibyte character, so decode_replace
  // makes the text valid UTF-8 before JSON quoting, since nlohmann's dump throws on ill-formed
  // UTF-8 by default.
  std::string shown = text.size() > 60 ? text.substr(0, 60) + "..." : text;
  return "text of " + std::to_string(text.size()) + " bytes: " + nlohmann::json(pytext::decode_replace(shown)).dump();
}

// Strings chosen to exercise each branch of the split pattern and the merge.
std::vector<std::string> awkward_strings() {
  // Every entry is sent to the reference, so each must be valid UTF-8; the entry with NUL bytes is
  // built with an explicit length of 6 because a plain literal would end at the first NUL.
  std::vector<std::string> t = {
      "",
      "a",
      "hello world",
      "Hello, World! How are you?",
      // white space runs, line ends
      " ",
      "   ",
      "a   b",
      "a \t b",
      "\t\t\n\n  \n",
      " \n \n ",
      "x \t \n y",
      "trailing   ",
      "   leading",
      "line\r\nline\r\n\r\n",
      "\r",
      "\r\r\n\n\r",
      "a\rb\r\nc\nd",
      "  \r\n  \r\n",
      "\f\v\f",
      repeat(" ", 10000),
      repeat(" ", 10000) + "x",
      repeat("\n", 5000),
      repeat("\r\n", 2000),
      repeat(" \t", 3000) + "end",
      // emoji and ZWJ sequences
      "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466 family",
      "\U0001F3F3\uFE0F\u200D\U0001F308 flag",
      "\U0001F44D\U0001F3FD\U0001F44D\U0001F3FF",
      "\u263A\uFE0F smile \U0001F600\U0001F600\U0001F600",
      "\U0001FAE0\U0001F9CC",
      // CJK and other scripts
      "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8\u3067\u3059\u3002",
      "\u4E2D\u6587\u6587\u672C\uFF0C\u6CA1\u6709\u7A7A\u683C\u3002",
      "\uD55C\uAD6D\uC5B4 \uD14D\uC2A4\uD2B8",
      "\u6F22\u5B57\u304B\u306A\u30AB\u30CA",
      "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD",
      "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",
      "\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E",
      "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E0A\u0E32\u0E27\u0E42\u0E25\u0E01",
      "\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440! \u0401\u0416\u0418\u041A",
      "e\u0301cole \u00E9cole A\u030A",
      // contractions in both cases, and the long s that folds to s
      "I'm you're he'll we'd they've it's don't",
      "I'M YOU'RE HE'LL WE'D THEY'VE IT'S DON'T",
      "DoN'T dOn'T It'S iT's We'Ve",
      "it'\u017F and IT'\u017F",
      "'s 's' ''s x's'",
      "McDonald's O'Neil rock'n'roll",
      // digit runs
      "1",
      "12",
      "123",
      "1234567890",
      repeat("9876543210", 100),
      "3.14159 1,000,000 1e-10 0x1F",
      "\u0661\u0662\u0663\u0664\u0665 \u0967\u0968\u0969\u096A",
      "\u00B2\u00B3\u00B9 \u00BD \u2160\u2161\u2162",
      "a1b22c333d4444",
      // letters new in Unicode 15, 15.1 and 16, and one from 17 the reference does not know
      "a\U00031350's",
      "\U00031350B'T",
      "\U00011F04\U00011F05 \U0001E4D0\U0001E4D1",
      "\U0002EBF0\U0002EBF1's",
      "\U00010D50\U00010D70's \U00010D70\U00010D50",
      "\u1C89\u1C8A's \u1C8A\u1C89",
      "\U000105C0\U000105C1 \U00016D43's",
      "x\u088F's \u088Fab",
      // white space the pattern and PCRE2 see differently
      "a\u180Eb \u180E\u180E x",
      "x\u180E's y\u180E.\u180E,",
      "a\u0085b \u0085\n \u0085",
      "a\u00A0b 1\u00A0000 \u00A0\u00A0x",
      "\uFEFFhello a\uFEFF b",
      "a\u200Bb \u200B \u200B\u200B",
      "a\u2028b\u2029c \u3000x\u3000",
      "\u1680\u2000\u2001\u200A\u202F\u205F end",
      // titlecase, mixed case, marks
      "\u01C5ungla \u01C4UNGLA \u01C6ungla",
      "HelloWORLDFoo iPhone XMLHttpRequest",
      "\u00DF\u1E9E STRA\u00DFE",
      // punctuation and code
      "!!!???... ---- ====",
      "a/b/c\n/\n//\r\n",
      "<|endoftext|> <|endofprompt|><|endoftext|>",
      "int main() {\n    return 0;\n}\n",
      "def f(x):\n\treturn x**2  # square\n\n\n",
      "{\"key\": [1, 2.5, null, true], \"k2\": \"v\"}",
      "https://example.com/path?query=1&x=%20#frag",
      // control characters
      std::string("a\0b\0\0c", 6),
      "\x01\x02\x7f\x1b[31mred\x1b[0m",
      // long words of every kind, merged through the heap
      pseudo_random({"a", "b", "c", "d", "e", "i", "n", "o", "r", "s", "t"}, 20000, 1),
      pseudo_random({"\u4E00", "\u4E8C", "\u4E09", "\u56DB", "\u4E94", "\u306E", "\u3092"}, 5000, 2),
      pseudo_random({"\u0430", "\u0431", "\u0432", "\u0433", "\u0434", "\u0435"}, 8000, 3),
      pseudo_random({"A", "B", "C", "D", "E", "F"}, 8000, 4),
      pseudo_random({"!", "?", ".", ",", ";", "-", "*"}, 8000, 5),
      pseudo_random({"\U0001F600", "\U0001F44D", "\u2764", "\U0001F389"}, 3000, 6),
      repeat("thequickbrownfoxjumpsoverthelazydog", 300),
      repeat("ab", 10000),
      repeat("a", 20000),
  };
  return t;
}

// The bytes of `path`, gunzipped when its name ends in ".gz".
std::string file_bytes(const fs::path& path) {
  // Only the .gz extension triggers zlib; anything else is read as it is.
  if (path.extension() != ".gz") return read_file(path);
  gzFile f = gzopen(path.c_str(), "rb");
  // An archive that cannot be opened yields an empty string, which build_corpus skips.
  if (!f) return {};
  std::string out;
  // Reads in 64 KiB chunks; gzread returns 0 at the end and a negative value on error, and either
  // ends the loop, keeping what was read so far.
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

// Drops ill-formed UTF-8 (Python's errors="ignore"), so the text can reach node unchanged.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // decode_at reports whether the sequence at i is well formed and how many bytes it spans;
    // valid ones are copied, ill-formed ones are skipped over by that same length.
    auto d = pytext::decode_at(s, i);
    if (d.valid) out.append(s.substr(i, d.len));
    i += d.len;
  }
  return out;
}

// path labels failure messages; text is the file's content after file_bytes and valid_utf8.
struct Document {
  std::string path;
  std::string text;
};

// Regular files under `root` whose path satisfies `want`, in sorted order.
std::vector<fs::path> files_under(const fs::path& root, bool (*want)(const fs::path&)) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code forms end the walk at the first error instead of throwing, and folders without
  // permission are skipped; symbolic links are left out.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec) && want(it->path())) out.push_back(it->path());
  }
  // Directory iteration order is unspecified, so sorting gives the same list on every run.
  std::sort(out.begin(), out.end());
  return out;
}

// Mixed text from files on this machine: localized man pages, package
// documentation and C/C++ headers, the same files in the same order on every run.
std::vector<Document> build_corpus(std::size_t target) {
  std::vector<Document> docs;
  std::size_t total = 0;
  // take adds files in order until its own budget or the overall target is reached; both are
  // checked before each file, so the last file taken can overshoot either by its whole size.
  auto take = [&](const std::vector<fs::path>& files, std::size_t budget) {
    std::size_t used = 0;
    for (const auto& f : files) {
      if (used >= budget || total >= target) break;
      std::string raw = file_bytes(f);
      // Files containing a NUL byte count as binary; they, and empty or unreadable files, are
      // skipped without using any budget.
      if (raw.empty() || raw.find('\0') != std::string::npos) continue;  // binary
      std::string text = valid_utf8(raw);
      used += text.size();
      total += text.size();
      docs.push_back({f.string(), std::move(text)});
    }
  };
  // Every language folder of the man pages (not the English sections) gets an equal share.
  std::vector<fs::path> languages;
  std::error_code ec;
  // Folders whose names start with "man" are skipped; each remaining language folder gets 4500000
  // / languages.size() bytes, so 9 folders get 500000 each. With no language folders the loop body
  // never runs and nothing is divided by zero.
  for (const auto& e : fs::directory_iterator("/usr/share/man", ec))
    if (e.is_directory() && !e.path().filename().string().starts_with("man")) languages.push_back(e.path());
  std::sort(languages.begin(), languages.end());
  for (const auto& lang : languages)
    take(files_under(lang, [](const fs::path&) { return true; }), 4'500'000 / languages.size());
  // Documentation then gets up to 2500000 bytes, and headers fill whatever remains of target.
  take(files_under("/usr/share/doc", [](const fs::path&) { return true; }), 2'500'000);
  take(files_under("/usr/include",
                   [](const fs::path& p) {
                     auto e = p.extension();
                     return e == ".h" || e == ".hpp" || e == ".hh" || e == ".ipp" || e == ".tcc";
                   }),
       target);
  return docs;
}

// ---------------------------------------------------------------------------

TEST(Bpe, AwkwardStringsMatchTiktoken) {
  auto texts = awkward_strings();
  auto want = reference(texts);
  const auto& enc = o200k();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(describe(texts[i]));
    // Each text is checked three ways: ids equal the reference, count agrees with their number,
    // and decode restores the exact bytes.
    Tokens got = enc.encode_ordinary(texts[i]);
    EXPECT_EQ(got, want[i]);
    EXPECT_EQ(enc.count(texts[i]), want[i].size());
    EXPECT_EQ(enc.decode(got), texts[i]);
  }
}

TEST(Bpe, CorpusMatchesTiktoken) {
  // Asks for 11000000 bytes but the assertion below needs only 10000000.
  auto docs = build_corpus(11'000'000);
  std::size_t bytes = 0, non_ascii = 0;
  std::vector<std::string> texts;
  for (const auto& d : docs) {
    bytes += d.text.size();
    // Counts lead bytes of multibyte sequences, whose top two bits are 11, so each non-ASCII
    // character counts once: U+00E9 is C3 A9, and only C3 counts. valid_utf8 has already run, so
    // every such byte starts a whole character.
    for (unsigned char c : d.text) non_ascii += (c & 0xC0) == 0xC0;
    texts.push_back(d.text);
  }
  ASSERT_GE(bytes, 10'000'000u) << "this machine has too little text for the corpus";
  RecordProperty("files", std::to_string(docs.size()));
  RecordProperty("bytes", std::to_string(bytes));
  RecordProperty("non_ascii_characters", std::to_string(non_ascii));

  // The reference runs before the clock starts and texts is freed afterwards, so neither the node
  // run nor the copies enter the timing.
  auto want = reference(texts);
  texts.clear();
  const auto& enc = o200k();
  // This first call loads the encoding, keeping the loading out of the measured time.
  enc.count("warm up");
  auto start = std::chrono::steady_clock::now();
  std::vector<Tokens> got;
  for (const auto& d : docs) got.push_back(enc.encode_ordinary(d.text));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("mb_per_second", std::to_string(static_cast<double>(bytes) / 1e6 / secs));

  std::size_t tokens = 0, wrong = 0;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    tokens += want[i].size();
    if (got[i] == want[i]) continue;
    // Every mismatching document counts toward wrong, but only the first five get a detailed
    // message.
    if (++wrong > 5) continue;
    // With both ranges given, mismatch stops at the shorter one, so when one list is a prefix of
    // the other, at is the shorter length.
    auto diff = std::mismatch(got[i].begin(), got[i].end(), want[i].begin(), want[i].end());
    auto at = static_cast<std::size_t>(diff.first - got[i].begin());
    // The window starts five tokens before the first difference, clamped at 0: a difference at
    // token 20 shows tokens 15 to 24, one at token 3 shows 0 to 9. show clamps start and length
    // again for each vector so the subspan stays in range.
    auto from = at < 5 ? 0 : at - 5;
    auto show = [&](const Tokens& t) {
      return nlohmann::json(
                 enc.decode(std::span(t).subspan(std::min(from, t.size()),
                                                 std::min<std::size_t>(10, t.size() - std::min(from, t.size())))))
          .dump();
    };
    ADD_FAILURE() << docs[i].path << ": tokens differ from token " << at << ": ours " << show(got[i])
                  << ", npm tiktoken's " << show(want[i]);
  }
  EXPECT_EQ(wrong, 0u) << "documents with other tokens than npm tiktoken's";
  RecordProperty("tokens", std::to_string(tokens));
  std::printf("corpus: %zu files, %zu bytes, %zu non-ASCII characters, %zu tokens, %.2f MB/s\n", docs.size(), bytes,
              non_ascii, tokens, static_cast<double>(bytes) / 1e6 / secs);
}

TEST(Bpe, EveryCodePointMatchesTiktoken) {
  // Each scalar value in contexts that probe every class of the split pattern:
  // letter, number, upper and lower case, white space. 64 code points make a record.
  std::vector<std::string> records;
  std::vector<char32_t> firsts;
  std::string record;
  int in_record = 0;
  // Surrogates D800 to DFFF have no UTF-8 form and are skipped, leaving 1112064 scalars, exactly
  // 17376 records of 64; the c == 0x10FFFF test would also close a last partial record.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // firsts[i] is the first code point of records[i], used only to name failing records.
    if (in_record == 0) firsts.push_back(c);
    std::string ch;
    pytext::append_utf8(ch, c);
    // Each character appears after a letter and before a lowercase contraction, before an
    // uppercase letter and contraction, before a digit, and doubled before a tab.
    record += "a" + ch + "'s " + ch + "B'T " + ch + "7" + ch + ch + "\t";
    if (++in_record == 64 || c == 0x10FFFF) {
      records.push_back(std::move(record));
      record.clear();
      in_record = 0;
    }
  }
  auto want = reference(records);
  const auto& enc = o200k();
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Only token ids are compared here; decode and count are covered by other tests.
    if (enc.encode_ordinary(records[i]) == want[i]) continue;
    if (++wrong <= 5) {
      char first[16];
      std::snprintf(first, sizeof first, "U+%04X", static_cast<unsigned>(firsts[i]));
      ADD_FAILURE() << "the record of the 64 code points from " << first << " differs from npm tiktoken's tokens";
    }
  }
  EXPECT_EQ(wrong, 0u) << "records out of " << records.size();
}

TEST(Bpe, InvalidUtf8IsReadAsReplacementCharacters) {
  // Each ill-formed sequence (its maximal valid prefix) is one U+FFFD, as in
  // Python's bytes.decode(errors="replace").
  struct Case {
    std::string bytes, text;
  };
  // bytes is what the encoder receives; text is its decoding with replacements, which is what the
  // reference gets, since node must receive valid UTF-8. In "a\xc3" the lone lead byte at the end
  // becomes one U+FFFD.
  const std::vector<Case> cases = {
      {"\xff", "\uFFFD"},
      {"a\xc3", "a\uFFFD"},
      {"\xe2\x82 euro", "\uFFFD euro"},
      {"\xf0\x9f\x98", "\uFFFD"},
      {"\xed\xa0\x80 surrogate", "\uFFFD\uFFFD\uFFFD surrogate"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xc0\xaf overlong", "\uFFFD\uFFFD overlong"},
      {"ok\xffok\xfe\xfdok", "ok\uFFFDok\uFFFD\uFFFDok"},
      {"\x80\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"word\xe6\x97\xa5\xe6\x97", "word\u65E5\uFFFD"},
      {repeat("\xff", 1000), repeat("\uFFFD", 1000)},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text);
  auto want = reference(texts);
  const auto& enc = o200k();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(describe(cases[i].text));
    // The raw bytes must give the reference's tokens for the replaced text through
    // encode_ordinary, through encode with no special tokens allowed, and through count; decode
    // then yields the replaced text, not the original bytes.
    EXPECT_EQ(enc.encode_ordinary(cases[i].bytes), want[i]);
    EXPECT_EQ(enc.encode(cases[i].bytes), want[i]);
    EXPECT_EQ(enc.count(cases[i].bytes), want[i].size());
    EXPECT_EQ(enc.decode(want[i]), cases[i].text);
  }
}

TEST(Bpe, SpecialTokens) {
  const auto& enc = o200k();
  const std::string eot = "<|endoftext|>", eop = "<|endofprompt|>";
  // The encoding has exactly these two special-token strings.
  EXPECT_EQ(std::set<std::string>(enc.special_tokens().begin(), enc.special_tokens().end()),
            (std::set<std::string>{eot, eop}));

  auto join = [](std::vector<Tokens> parts) {
    Tokens out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto ord = [&](std::string_view s) { return enc.encode_ordinary(s); };
  // With eot allowed, the text splits around it: ordinary tokens for "a", the single id 199999,
  // then ordinary tokens for " b". An allowed name the encoding lacks, such as "<|unknown|>", is
  // accepted and never matches.
  EXPECT_EQ(enc.encode("a" + eot + " b", {eot}), join({ord("a"), {199999}, ord(" b")}));
  EXPECT_EQ(enc.encode(eop + eot + eop, {eot, eop}), (Tokens{200018, 199999, 200018}));
  EXPECT_EQ(enc.encode("x  " + eop + "\n", {eop, "<|unknown|>"}), join({ord("x  "), {200018}, ord("\n")}));
  EXPECT_EQ(enc.encode("plain text, no markers"), ord("plain text, no markers"));

  // A special-token string that is not allowed is refused, even next to allowed ones.
  EXPECT_THROW(enc.encode("a" + eot), bpe::DisallowedSpecialToken);
  // A marker that is present but not allowed throws even when another marker in the text is
  // allowed.
  EXPECT_THROW(enc.encode(eot + eop, {eot}), bpe::DisallowedSpecialToken);
  // The error must be catchable as std::invalid_argument and must name the offending marker.
  try {
    enc.encode("x " + eop);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(eop), std::string::npos) << e.what();
  }

  // Ordinary encoding reads them as text.
  EXPECT_GT(ord(eot).size(), 1u);
  // Under encode_ordinary the marker becomes several ordinary tokens that still decode to it,
  // while the two special ids decode to the marker strings.
  EXPECT_EQ(enc.decode(ord(eot)), eot);
  EXPECT_EQ(enc.decode(Tokens{199999, 200018}), eot + eop);
}

TEST(Bpe, DecodeReplacesCutCharactersAndRefusesUnknownIds) {
  const auto& enc = o200k();
  // A rare character spread over several tokens: a lone part of it is U+FFFD.
  bool found = false;
  // Only characters that take at least two tokens are checked; found fails the test if none of the
  // five does.
  for (std::string ch : {"\U0001D11E", "\U00010D50", "\U0001FAE0", "\u2F9F4", "\U0002EBF0"}) {
    Tokens t = enc.encode_ordinary(ch);
    if (t.size() < 2) continue;
    found = true;
    EXPECT_EQ(enc.decode(t), ch);
    // Decoding only the first token of a split character leaves an incomplete byte sequence, which
    // comes back containing U+FFFD.
    EXPECT_NE(enc.decode(Tokens{t[0]}).find("\uFFFD"), std::string::npos);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(enc.decode(Tokens{}), "");
  // The ids on either side of the special ids 199999 and 200018, and the largest 32-bit value,
  // must all be refused with std::invalid_argument.
  for (std::uint32_t bad : {199998u, 200000u, 200017u, 200019u, 0xFFFFFFFFu})
    EXPECT_THROW(enc.decode(Tokens{bad}), std::invalid_argument) << bad;
}

TEST(Bpe, EncodingLookup) {
  const auto& enc = o200k();
  EXPECT_EQ(enc.name(), "o200k_base");
  // Each model name, including dated and fine-tuned forms, must map to the very object
  // get_encoding returns.
  for (const char* model : {"gpt-4o", "gpt-4o-mini", "gpt-4o-2024-08-06", "chatgpt-4o-latest", "o1", "o1-mini", "o3",
                            "o3-mini", "o4-mini", "o4-mini-2025-04-16", "gpt-4.1", "gpt-4.1-nano", "gpt-4.5-preview",
                            "gpt-5", "gpt-5-mini", "ft:gpt-4o:acme::123"})
    EXPECT_EQ(&bpe::encoding_for_model(model), &enc) << model;
  // Matching is case sensitive, an encoding name is not accepted as a model name, and the empty
  // string is refused.
  for (const char* model : {"", "gpt-4", "gpt-4-turbo", "gpt-3.5-turbo", "o200k_base", "GPT-4O", "gpt-oss-120b",
                            "claude-3-opus", "gemini-1.5-pro", "o2"})
    EXPECT_THROW(bpe::encoding_for_model(model), bpe::UnknownEncoding) << model;
  // get_encoding accepts only the exact name o200k_base.
  for (const char* name : {"cl100k_base", "gpt-4o", "", "O200K_BASE"})
    EXPECT_THROW(bpe::get_encoding(name), bpe::UnknownEncoding) << name;
  try {
    bpe::get_encoding("p50k_base");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("p50k_base"), std::string::npos) << e.what();
  }
}

TEST(Bpe, ConcurrentFirstUseAndEncoding) {
  // Several threads load the encoding at once and encode side by side.
  std::vector<std::string> texts = {"Hello world, this is a test.", repeat("abc ", 500),
                                    "\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8 and more",
                                    pseudo_random({"x", "y", "z", "q"}, 3000, 9)};
  constexpr int THREADS = 8;
  std::vector<std::vector<Tokens>> results(THREADS);
  std::vector<const bpe::Encoding*> seen(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      seen[i] = &bpe::encoding_for_model("gpt-4o-mini");
      for (int round = 0; round < 20; ++round)
        for (const auto& t : texts) results[i].push_back(seen[i]->encode_ordinary(t));
    });
  for (auto& t : threads) t.join();
  // Every thread must have got the one shared encoding, and result k must equal a single-threaded
  // encode of text k % texts.size(), mapping the 80 results of 20 rounds back to the 4 texts.
  for (int i = 0; i < THREADS; ++i) {
    EXPECT_EQ(seen[i], &o200k());
    ASSERT_EQ(results[i].size(), texts.size() * 20);
    for (std::size_t k = 0; k < results[i].size(); ++k)
      EXPECT_EQ(results[i][k], o200k().encode_ordinary(texts[k % texts.size()]));
  }
}

TEST(Bpe, LongWordIsNotQuadratic) {
  const auto& enc = o200k();
  // 300000 identical letters form a single word for the split pattern, so the whole run goes
  // through one merge.
  std::string word(300000, 'a');
  auto start = std::chrono::steady_clock::now();
  Tokens t = enc.encode_ordinary(word);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("seconds", std::to_string(secs));
#if defined(BPE_TEST_INSTRUMENTED) || !defined(NDEBUG)
  const double limit = 5.0;  // instrumented or unoptimised build
#else
  const double limit = 0.5;
#endif
  EXPECT_LT(secs, limit);
  // What npm tiktoken 1.0.22 gives; its quadratic merge takes minutes on this
  // word, so the answer is recorded here instead of asked for.
  EXPECT_EQ(t, Tokens(37500, 117525));
  // The expected value is 37500 copies of one id, so each token covers 300000 / 37500 = 8 letters,
  // which this decode confirms.
  EXPECT_EQ(enc.decode(t), word);
  EXPECT_EQ(enc.count(word), t.size());
}

TEST(Bpe, RankDataProblemsAreClearErrors) {
  // A copy of the library in a folder of its own reads share/quarvo beside it.
  TempDir dir;
  fs::create_directories(dir.path / "lib");
  fs::copy_file(BPE_LIBRARY, dir.path / "lib" / "libquarvo-bpe.so");
  // RTLD_LOCAL keeps the copy's symbols out of the global namespace, so the copy keeps its own
  // state apart from the bpe code linked into this test; that is why the encoding loaded at the
  // end has a different address from o200k().
  void* lib = dlopen((dir.path / "lib" / "libquarvo-bpe.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using GetEncoding = const bpe::Encoding& (*)(std::string_view);
  // get_encoding is fetched from the copy by its mangled C++ name and cast to its signature, so
  // calls go into the copy, not the linked library.
  auto get =
      reinterpret_cast<GetEncoding>(dlsym(lib, "_ZN3bpe12get_encodingESt17basic_string_viewIcSt11char_traitsIcEE"));
  ASSERT_NE(get, nullptr) << dlerror();
  fs::path share = dir.path / "share" / "quarvo";
  fs::path ranks = share / "o200k_base.tiktoken";

  // error_of returns the runtime_error message from a load, or "no error" if the load succeeds;
  // exceptions of other types propagate and fail the test.
  auto error_of = [&]() -> std::string {
    try {
      get("o200k_base");
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  };
  auto error_for = [&](const std::string& content) {
    write_file(ranks, content);
    return error_of();
  };
  // With no share folder yet, the message must name the expected rank file and say it is missing.
  std::string missing = error_of();
  EXPECT_NE(missing.find(ranks.string()), std::string::npos) << missing;
  EXPECT_NE(missing.find("missing"), std::string::npos) << missing;

  fs::create_directories(share);
  struct Case {
    std::string content, message;
  };
  // Each case is one malformed rank file with a piece of its expected message: lines are numbered
  // from 1, ranks must count up from 0, a byte string may appear only once, and every single byte
  // needs a token, so an empty file fails on byte 0.
  const std::vector<Case> cases = {
      {"IQ==\n", ":1: not \"<base64> <rank>\""},
      {"IQ== 0\nI*== 1\n", ":2: not"},
      {"IQ== 0\nIg== x\n", ":2: not"},
      {"IQ== 0\nIg== 2\n", ":2: rank 2 where 1 was expected"},
      {"IQ== 0\nIQ== 1\n", "one byte string twice"},
      {"IQ== 0\nIg== 1\n", "has no token for the byte 0"},
      {"", "has no token for the byte 0"},
  };
  // Each case rewrites the file and calls again, so a failed load must not be remembered between
  // calls; every message must also name the file.
  for (const auto& c : cases) {
    std::string msg = error_for(c.content);
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    EXPECT_NE(msg.find(ranks.string()), std::string::npos) << msg;
  }

  // Once the data is in place, the next call loads it.
  fs::copy_file(fs::path(BPE_LIBRARY).parent_path().parent_path() / "share" / "quarvo" / "o200k_base.tiktoken", ranks,
                fs::copy_options::overwrite_existing);
  // The real rank file, taken from the share folder two levels above the BPE_LIBRARY file, now
  // loads; the result differs in address from the linked encoding yet must encode the same.
  const bpe::Encoding& loaded = get("o200k_base");
  EXPECT_NE(&loaded, &o200k());
  EXPECT_EQ(loaded.encode_ordinary("hello world"), o200k().encode_ordinary("hello world"));
  // The library stays loaded: its encoding lives until the process ends.
}

TEST(Bpe, TokenbenchPrintsOneLinePerFileThenTheThroughput) {
  TempDir dir;
  // The sample holds CR LF line ends and a special-token marker, to show both pass through as
  // plain bytes.
  const std::string crlf = "line one\r\n \r\nline two\r\n<|endoftext|>\r\n";
  write_file(dir.path / "crlf.txt", crlf);
  write_file(dir.path / "empty.txt", "");
  // Three files are passed: a readable one, one that does not exist and an empty one; stderr goes
  // to err.txt, so only stdout is read from the pipe.
  std::string cmd = "'" TOKENBENCH "' '" + (dir.path / "crlf.txt").string() + "' '" +
                    (dir.path / "missing.txt").string() + "' '" + (dir.path / "empty.txt").string() + "' 2>'" +
                    (dir.path / "err.txt").string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  // Exit status 1 is expected because missing.txt cannot be read, while the other files are still
  // processed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;  // a file could not be read

  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line per readable file, in argument order and none for the missing one, then one summary
  // line: 3 in all.
  ASSERT_EQ(lines.size(), 3u) << out;
  // The bytes as they are: CR LF stays, the special-token string is ordinary text.
  EXPECT_EQ(lines[0], std::to_string(o200k().encode_ordinary(crlf).size()) + "\t" + (dir.path / "crlf.txt").string());
  // The count differs once the CR bytes are removed, so the first line's match proves they were
  // kept.
  EXPECT_NE(o200k().count(crlf), o200k().count("line one\n \nline two\n<|endoftext|>\n"));
  EXPECT_EQ(lines[1], "0\t" + (dir.path / "empty.txt").string());
  EXPECT_NE(lines[2].find(" MB/s"), std::string::npos) << lines[2];
  // The summary totals only the two readable files; the empty one adds 0 tokens.
  EXPECT_NE(lines[2].find(std::to_string(o200k().count(crlf)) + " tokens in 2 files"), std::string::npos) << lines[2];
  std::string err = read_file(dir.path / "err.txt");
  // The unreadable file must be named on stderr.
  EXPECT_NE(err.find("missing.txt"), std::string::npos) << err;
}

}  // namespace
