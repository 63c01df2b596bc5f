/*
 * Translates a Python-style regular expression into PCRE2 syntax, compiles it, parses a
 * Python-style replacement template, and replaces every match in a text while counting the
 * replacements. translate_pattern runs a single-use Translator over the UTF-8 pattern, which
 * yields the PCRE2 text, the number of capturing groups, the group names and the global ASCII
 * flag. Regex compiles that result. parse_template then checks the replacement against the Regex's
 * group count and names, so a Regex must exist before its Template. subn walks the matches and
 * appends the unmatched text and the template pieces. Bad patterns and templates raise
 * PatternError (or UnknownGroupError for an unknown \g<name>) with a code-point position, and
 * runaway backtracking raises MatchLimitError.
 */
#include "quarvo/ai/tools/pyre.hpp"

// Must be defined before pcre2.h is included; it selects the 8-bit API, whose code units are the
// bytes of the UTF-8 strings used throughout.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>

#include "platform/pytext/number.hpp"
#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"

namespace quarvo::ai::tools::pyre {

namespace {

// Match limits: far beyond what an ordinary pattern needs on a source file,
// reached within a second or so by catastrophic backtracking.
constexpr std::uint32_t MATCH_LIMIT = 10'000'000;
// pcre2_set_depth_limit bounds backtracking depth, not total work, so deeply nested patterns stop
// here even when MATCH_LIMIT is not reached.
constexpr std::uint32_t DEPTH_LIMIT = 100'000;
// pcre2_set_heap_limit takes kibibytes, so 256 * 1024 KiB is 256 MiB.
constexpr std::uint32_t HEAP_LIMIT_KIB = 256 * 1024;
constexpr std::size_t MAX_GROUPS = 65535;  // PCRE2's own bound on capture groups

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_verbose_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Writes a code point as PCRE2's \x{...} in lowercase hex, for example 10 gives "\x{a}". PCRE2
// then reads it as that one character, whatever the character is. The largest value, "\x{10ffff}",
// is 10 characters, well within the buffer.
std::string hex_escape(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
  return buf;
}

// Python's str.isidentifier, with every non-ASCII character taken as a letter.
bool is_identifier(std::string_view name) {
  // Empty names and a leading digit are rejected; any byte of 0x80 or above passes, so "é1" is
  // accepted and "a-b" is not.
  if (name.empty() || is_digit(name[0])) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !is_ascii_letter(c) && !is_digit(c) && c != '_') return false;
  }
  return true;
}

// A group named by number, read as Python's int() reads it: the number, or the
// error text when the name is neither an identifier nor such a number.
std::variant<std::size_t, std::string> group_number(std::string_view name) {
  // Examples: "7" gives 7, "-1" gives the bad-character message, and "70000" gives "invalid group
  // reference 70000" because it is above MAX_GROUPS.
  std::optional<long long> n = pytext::parse_py_int(name);
  if (!n || *n < 0) return "bad character in group name '" + std::string(name) + "'";
  if (*n > static_cast<long long>(MAX_GROUPS)) return "invalid group reference " + std::to_string(*n);
  return static_cast<std::size_t>(*n);
}

std::string bad_escape(std::string_view esc) { return "bad escape " + std::string(esc); }

// \w \d \s and their complements in ASCII mode (the (?a) flag), and \s in
// Unicode mode, where Python's white space also holds \x1c to \x1f.
constexpr const char* ASCII_WORD = "0-9A-Z_a-z";
// Each NOT_ string is the complement over the whole range 0 to 10FFFF, written as plain ranges so
// it can be spliced into another set, where a nested [^...] cannot go.
constexpr const char* ASCII_NOT_WORD = "\\x{0}-/:-@\\[-^`{-\\x{10ffff}";
constexpr const char* ASCII_DIGIT = "0-9";
constexpr const char* ASCII_NOT_DIGIT = "\\x{0}-/:-\\x{10ffff}";
constexpr const char* ASCII_SPACE = "\\t\\n\\x{b}\\f\\r ";
constexpr const char* ASCII_NOT_SPACE = "\\x{0}-\\x{8}\\x{e}-\\x{1f}!-\\x{10ffff}";
// Python's white space (str.isspace) and its complement.
constexpr const char* UNICODE_SPACE =
    "\\t-\\r\\x{1c}- \\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
constexpr const char* UNICODE_NOT_SPACE =
    "\\x{0}-\\x{8}\\x{e}-\\x{1b}!-\\x{84}\\x{86}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}\\x{200b}-\\x{2027}"
    "\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}\\x{3001}-\\x{10ffff}";

// Makes one pass over the pattern with byte cursor pos_, appending PCRE2 text to out_. A stack of
// open groups carries nesting and scoped flags. repeatable_ and last_was_repeat_ reproduce the
// "nothing to repeat" and "multiple repeat" errors. Use one instance for one run.
class Translator {
 public:
  // Holds only a view, so the pattern must outlive the translator.
  explicit Translator(std::string_view p) : p_(p) {}

  // Global i, m and s become one leading "(?ims)"-style prefix. 'a' leaves the pattern and is
  // returned as `ascii` so the compile step can drop UCP. 'x' is acted on here by skipping white
  // space. For example, "(?x) a b" yields "ab".
  Translation run() {
    parse_global_flags();
    while (pos_ < p_.size()) step();
    // stack_.back() is the innermost unclosed group, so its '(' is the reported position.
    if (!stack_.empty()) fail("missing ), unterminated subpattern", stack_.back().open_pos);
    Translation t;
    std::string prefix;
    if (global_i_) prefix += 'i';
    if (global_m_) prefix += 'm';
    if (global_s_) prefix += 's';
    t.pattern = (prefix.empty() ? "" : "(?" + prefix + ")") + out_;
    t.ascii = global_a_;
    t.groups = groups_;
    t.names = names_;
    return t;
  }

 private:
  // The verbose and ascii states from before the group opened, restored at its ')', so scoped
  // flags end with the group; `group` lets the number leave open_groups_.
  struct Open {
    std::size_t open_pos;
    std::optional<std::size_t> group;  // a capturing group's number
    bool verbose;
    bool ascii;
  };

  // The byte offset is passed through pytext::cp_index, so the message carries that index rather
  // than the raw byte offset.
  [[noreturn]] void fail(const std::string& what, std::size_t byte_pos) const {
    throw PatternError(what + " at position " + std::to_string(pytext::cp_index(p_, byte_pos)));
  }

  bool at(char c) const { return pos_ < p_.size() && p_[pos_] == c; }

  // One code point of the pattern, copied to the output as it is.
  void copy_char() {
    // decode_at gives the length of the UTF-8 sequence, so a multi-byte character is copied whole
    // and pos_ stays on a character boundary.
    auto d = pytext::decode_at(p_, pos_);
    out_.append(p_.substr(pos_, d.len));
    pos_ += d.len;
  }

  // Leading (?flags) groups: they apply to the whole pattern.
  void parse_global_flags() {
    // Consumes "(?i)(?x)" and similar groups one after another; once x is on, white space and
    // comments between them are skipped. The loop stops at the first thing that is not a pure flag
    // group, such as "(?i:" or "(?)", which open_group then handles. Flag groups found later fail
    // there with "global flags not at the start".
    for (;;) {
      if (verbose_) skip_verbose();
      if (p_.compare(pos_, 2, "(?") != 0) return;
      std::size_t i = pos_ + 2;
      std::string letters;
      while (i < p_.size() && std::string_view("aiLmsux").find(p_[i]) != std::string_view::npos) letters += p_[i++];
      if (letters.empty() || i >= p_.size() || p_[i] != ')') return;
      // pos_ + 2 is the first flag letter, used as the error position.
      apply_flag_letters(letters, pos_ + 2, true);
      pos_ = i + 1;
    }
  }

  // Checks the letters of an inline flag group; with `global` sets them for the
  // whole pattern, otherwise returns the letters PCRE2 takes.
  std::string apply_flag_letters(std::string_view letters, std::size_t at_pos, bool global, bool* ascii = nullptr,
                                 bool* verbose = nullptr) {
    // 'u' changes nothing and 'a' and 'x' never reach PCRE2 text; for a scoped "(?ix:" the result
    // is "i" and *verbose is set.
    std::string pcre;
    for (char c : letters) {
      switch (c) {
        case 'L':
          // fail is [[noreturn]], so this case never falls into 'a'.
          fail("bad inline flag: cannot use 'L' flag with a str pattern", at_pos);
        case 'a':
          if (global) global_a_ = true;
          if (ascii) *ascii = true;
          break;
        case 'u':
          break;
        case 'x':
          if (global) verbose_ = true;
          if (verbose) *verbose = true;
          break;
        case 'i':
          global ? void(global_i_ = true) : void(pcre += c);
          break;
        case 'm':
          global ? void(global_m_ = true) : void(pcre += c);
          break;
        case 's':
          global ? void(global_s_ = true) : void(pcre += c);
          break;
        default:
          break;
      }
    }
    // Checked after the loop, so "au" and "ua" both fail at the first letter's position.
    if (letters.find('a') != std::string_view::npos && letters.find('u') != std::string_view::npos) {
      fail("bad inline flag: flags 'a', 'u' and 'L' are incompatible", at_pos);
    }
    return pcre;
  }

  // A '#' comment runs up to the line feed, which the next iteration then skips as white space.
  void skip_verbose() {
    while (pos_ < p_.size()) {
      if (is_verbose_space(p_[pos_])) {
        ++pos_;
      } else if (p_[pos_] == '#') {
        while (pos_ < p_.size() && p_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // Requires pos_ < size. Verbose skipping happens only here, so spaces inside a character class
  // stay literal. Every branch sets repeatable_: atoms allow a following quantifier, while '|',
  // anchors and group openings do not, so "^*" fails with "nothing to repeat" at position 1.
  void step() {
    if (verbose_ && (is_verbose_space(p_[pos_]) || p_[pos_] == '#')) {
      skip_verbose();
      return;
    }
    char c = p_[pos_];
    switch (c) {
      case '\\':
        escape();
        return;
      case '[':
        char_class();
        repeatable_ = true;
        last_was_repeat_ = false;
        return;
      case '(':
        open_group();
        return;
      case ')':
        close_group();
        return;
      case '|':
        out_ += c;
        ++pos_;
        repeatable_ = false;
        last_was_repeat_ = false;
        return;
      case '^':
      case '$':
        out_ += c;
        ++pos_;
        repeatable_ = false;
        last_was_repeat_ = false;
        return;
      // A one-character quantifier; brace forms go through brace(), which supplies normalised
      // text.
      case '*':
      case '+':
      case '?':
        quantifier(pos_, pos_ + 1);
        return;
      case '{':
        brace();
        return;
      case '.':
        out_ += c;
        ++pos_;
        atom_done();
        return;
      default:
        copy_char();
        atom_done();
        return;
    }
  }

  void atom_done() {
    repeatable_ = true;
    last_was_repeat_ = false;
  }

  // A quantifier spanning [start, end) of the pattern, with its lazy or
  // possessive suffix.
  void quantifier(std::size_t start, std::size_t end, std::string text = {}) {
    if (last_was_repeat_) fail("multiple repeat", start);
    if (!repeatable_) fail("nothing to repeat", start);
    out_ += text.empty() ? std::string(p_.substr(start, end - start)) : text;
    pos_ = end;
    if (at('?') || at('+')) out_ += p_[pos_++];
    last_was_repeat_ = true;
  }

  // {m,n} and its forms; anything else is a literal brace.
  void brace() {
    std::size_t start = pos_;
    std::size_t i = pos_ + 1;
    std::string lo;
    std::string hi;
    while (i < p_.size() && is_digit(p_[i])) lo += p_[i++];
    bool comma = i < p_.size() && p_[i] == ',';
    if (comma) {
      ++i;
      while (i < p_.size() && is_digit(p_[i])) hi += p_[i++];
    }
    if (i >= p_.size() || p_[i] != '}' || (lo.empty() && !comma)) {
      out_ += "\\{";
      ++pos_;
      atom_done();
      return;
    }
    // For example "{2,1}" fails at the position of the first digit.
    if (!lo.empty() && !hi.empty() && std::stoull(lo) > std::stoull(hi)) {
      fail("min repeat greater than max repeat", start + 1);
    }
    std::string text = "{" + (lo.empty() ? std::string("0") : lo) + (comma ? "," + hi : "") + "}";
    quantifier(start, i + 1, text);
  }

  // Handles, in order: a plain capture, (?P<name>, (?P=name), lookaround, atomic and non-capturing
  // groups, (?<= and (?<!, (?#...) comments, (?(id) conditions and scoped flags. Anything else is
  // an unknown extension.
  void open_group() {
    std::size_t start = pos_;
    ++pos_;
    if (!at('?')) {
      begin_capture(start);
      return;
    }
    ++pos_;
    if (pos_ >= p_.size()) fail("unexpected end of pattern", pos_);
    char c = p_[pos_];
    if (c == 'P') {
      ++pos_;
      if (at('<')) {
        ++pos_;
        std::string name = read_name('>', "missing >, unterminated name");
        // read_name left pos_ just past '>', so pos_ - size - 1 is the first byte of the name.
        if (!is_identifier(name)) fail("bad character in group name '" + name + "'", pos_ - name.size() - 1);
        if (names_.contains(name)) fail("redefinition of group name '" + name + "'", pos_ - name.size() - 1);
        // The name maps to the number this group is about to get. The group itself is emitted as a
        // plain '(', so PCRE2 never sees the name.
        names_[name] = groups_ + 1;
        begin_capture(start);
        return;
      }
      if (at('=')) {
        ++pos_;
        std::size_t name_pos = pos_;
        std::string name = read_name(')', "missing ), unterminated name");
        if (!is_identifier(name)) fail("bad character in group name '" + name + "'", name_pos);
        auto it = names_.find(name);
        if (it == names_.end()) fail("unknown group name '" + name + "'", name_pos);
        backref(it->second, name_pos);
        return;
      }
      fail("unknown extension ?P" + std::string(p_.substr(pos_, 1)), start + 1);
    }
    // Python and PCRE2 share these forms, so they pass through unchanged.
    if (c == ':' || c == '=' || c == '!' || c == '>') {
      ++pos_;
      push_plain(start, "(?" + std::string(1, c));
      return;
    }
    if (c == '<') {
      ++pos_;
      // Only lookbehinds are accepted after "(?<"; a "(?<name>" form fails as an unknown
      // extension.
      if (at('=') || at('!')) {
        push_plain(start, "(?<" + std::string(1, p_[pos_++]));
        return;
      }
      fail("unknown extension ?<" + std::string(p_.substr(pos_, 1)), start + 1);
    }
    // The comment ends at the first ')', with no escapes or nesting. No output is written and
    // repeatable_ is left as it is, so in "a(?#x)*" the star applies to 'a'.
    if (c == '#') {
      std::size_t end = p_.find(')', pos_);
      if (end == std::string_view::npos) fail("missing ), unterminated comment", start);
      pos_ = end + 1;
      return;
    }
    // A name must already be defined, but a number may refer to a later group, so numbers are
    // recorded in conditions_ and checked after the pass; 0 is rejected. The PCRE2 text always
    // uses the number.
    if (c == '(') {
      ++pos_;
      std::size_t id_pos = pos_;
      std::string id = read_name(')', "missing ), unterminated name");
      std::size_t number = 0;
      if (!is_identifier(id)) {
        auto read = group_number(id);
        if (const auto* error = std::get_if<std::string>(&read)) fail(*error, id_pos);
        number = std::get<std::size_t>(read);
        if (number == 0) fail("bad group number", id_pos);
      } else {
        auto it = names_.find(id);
        if (it == names_.end()) fail("unknown group name '" + id + "'", id_pos);
        number = it->second;
      }
      conditions_.push_back({number, id_pos});
      push_plain(start, "(?(" + std::to_string(number) + ")");
      return;
    }
    // Scoped flags: (?flags-flags:...).
    std::size_t i = pos_;
    std::string on;
    std::string off;
    while (i < p_.size() && std::string_view("aiLmsux").find(p_[i]) != std::string_view::npos) on += p_[i++];
    if (i < p_.size() && p_[i] == '-') {
      ++i;
      while (i < p_.size() && std::string_view("aiLmsux").find(p_[i]) != std::string_view::npos) off += p_[i++];
      if (off.empty()) fail("missing flag", i);
      if (off.find_first_of("aLu") != std::string::npos)
        fail("bad inline flag: cannot turn off flags 'a', 'u' and 'L'", i);
      if (on.find_first_of(off) != std::string::npos) fail("bad inline flags: flag turned on and off", i);
    }
    if (i < p_.size() && p_[i] == ')') {
      // pos_ - 2 is the '(' of the group. A flag group with no ':' that appears after the start
      // fails here, and "(?-i)" fails with "missing :".
      if (!on.empty() && off.empty()) fail("global flags not at the start of the expression", pos_ - 2);
      fail("missing :", i);
    }
    if (i >= p_.size() || p_[i] != ':' || (on.empty() && off.empty())) {
      fail("unknown extension ?" + std::string(p_.substr(pos_, 1)), start + 1);
    }
    // Saved before apply_flag_letters changes ascii_ and verbose_, so close_group can restore
    // them. i, m and s are left for PCRE2, whose inline group already ends their scope at ')'.
    Open open{start, std::nullopt, verbose_, ascii_};
    std::string pcre_on = apply_flag_letters(on, pos_, false, &ascii_, &verbose_);
    std::string pcre_off;
    for (char f : off) {
      if (f == 'x') verbose_ = false;
      if (f == 'i' || f == 'm' || f == 's') pcre_off += f;
    }
    // For example "(?i-s:" stays as it is, while "(?x:" and "(?a:" become "(?:" because those
    // flags are acted on here.
    out_ +=
        pcre_on.empty() && pcre_off.empty() ? "(?:" : "(?" + pcre_on + (pcre_off.empty() ? "" : "-" + pcre_off) + ":";
    stack_.push_back(open);
    pos_ = i + 1;
    repeatable_ = false;
    last_was_repeat_ = false;
  }

  // Returns the raw text up to the first terminator, with no escapes, and leaves pos_ past the
  // terminator; an empty name fails.
  std::string read_name(char terminator, const char* unterminated) {
    std::size_t end = p_.find(terminator, pos_);
    if (end == std::string_view::npos) fail(unterminated, pos_);
    std::string name(p_.substr(pos_, end - pos_));
    if (name.empty()) fail("missing group name", pos_);
    pos_ = end + 1;
    return name;
  }

  // Groups are numbered in the order of their '('. open_groups_ lets backref reject a reference
  // from inside its own group, as in "(a\1)".
  void begin_capture(std::size_t start) {
    if (groups_ >= MAX_GROUPS) fail("too many groups", start);
    ++groups_;
    out_ += '(';
    stack_.push_back({start, groups_, verbose_, ascii_});
    open_groups_.insert(groups_);
    repeatable_ = false;
    last_was_repeat_ = false;
  }

  // Non-capturing entries are pushed too, so every ')' balances and restores the flags.
  void push_plain(std::size_t start, const std::string& text) {
    out_ += text;
    stack_.push_back({start, std::nullopt, verbose_, ascii_});
    repeatable_ = false;
    last_was_repeat_ = false;
  }

  // The closed group counts as an atom, so "(ab)*" is accepted.
  void close_group() {
    if (stack_.empty()) fail("unbalanced parenthesis", pos_);
    Open open = stack_.back();
    stack_.pop_back();
    if (open.group) open_groups_.erase(*open.group);
    verbose_ = open.verbose;
    ascii_ = open.ascii;
    out_ += ')';
    ++pos_;
    atom_done();
  }

  // The number must belong to a group that is already opened and closed. It is written as \g{n} so
  // that following digits are not read as part of it: "\1" followed by "0" becomes "\g{1}0", not
  // group 10.
  void backref(std::size_t number, std::size_t at_pos) {
    if (number > groups_) fail("invalid group reference " + std::to_string(number), at_pos);
    if (open_groups_.contains(number)) fail("cannot refer to an open group", at_pos - 1);
    out_ += "\\g{" + std::to_string(number) + "}";
    atom_done();
  }

  // \x, \u, \U and octal escapes give one code point; `i` is just past the
  // escape letter. Returns the code point and moves past the digits.
  char32_t hex_digits(std::size_t count, std::size_t esc_start) {
    std::size_t i = pos_;
    if (i + count > p_.size() || !std::all_of(p_.begin() + i, p_.begin() + i + count, is_hex)) {
      fail("incomplete escape " + std::string(p_.substr(esc_start, pos_ - esc_start + std::min(count, p_.size() - i))),
           esc_start);
    }
    char32_t v = static_cast<char32_t>(std::stoul(std::string(p_.substr(i, count)), nullptr, 16));
    pos_ += count;
    if (v > 0x10FFFF) fail("bad escape " + std::string(p_.substr(esc_start, pos_ - esc_start)), esc_start);
    return v;
  }

  // An escape that stands for one character, or nullopt when `c` is none.
  std::optional<char32_t> char_escape(char c, std::size_t esc_start) {
    switch (c) {
      case 'a':
        return U'\a';
      case 'f':
        return U'\f';
      case 'n':
        return U'\n';
      case 'r':
        return U'\r';
      case 't':
        return U'\t';
      case 'v':
        return U'\v';
      case 'x':
        return hex_digits(2, esc_start);
      case 'u':
        return hex_digits(4, esc_start);
      case 'U':
        return hex_digits(8, esc_start);
      case 'N':
        fail("named Unicode escapes \\N{...} are not supported", esc_start);
      default:
        return std::nullopt;
    }
  }

  // The class escapes \w \d \s and complements, for use inside a set or, with
  // `standalone`, as an atom.
  std::optional<std::string> class_shorthand(char c, bool standalone) {
    struct Shorthand {
      char letter;
      const char* set;
      const char* complement;
    };
    static constexpr Shorthand ASCII_SETS[] = {
        {'w', ASCII_WORD, ASCII_NOT_WORD}, {'d', ASCII_DIGIT, ASCII_NOT_DIGIT}, {'s', ASCII_SPACE, ASCII_NOT_SPACE}};
    static constexpr Shorthand UNICODE_SETS[] = {{'s', UNICODE_SPACE, UNICODE_NOT_SPACE}};
    bool negated = c >= 'A' && c <= 'Z';
    char lower = negated ? char(c - 'A' + 'a') : c;
    // Unicode \w and \d are PCRE2's own under UCP.
    if (!ascii_ && (lower == 'w' || lower == 'd')) return std::string("\\") + c;
    auto first = ascii_ ? std::begin(ASCII_SETS) : std::begin(UNICODE_SETS);
    auto last = ascii_ ? std::end(ASCII_SETS) : std::end(UNICODE_SETS);
    auto it = std::find_if(first, last, [lower](const Shorthand& s) { return s.letter == lower; });
    if (it == last) return std::nullopt;
    const char* set = negated && !standalone ? it->complement : it->set;
    negated = negated && standalone;
    if (!standalone) return std::string(set);
    return std::string(negated ? "[^" : "[") + set + "]";
  }

  // Outside sets, a backslash before a non-ASCII or non-alphanumeric character is kept, so "\."
  // stays "\."; PCRE2 reads such a pair as a literal. Shorthands are tried first, then anchors,
  // digits and character escapes; any other letter fails, for example "bad escape \q".
  void escape() {
    std::size_t esc_start = pos_;
    ++pos_;
    if (pos_ >= p_.size()) fail("bad escape (end of pattern)", esc_start);
    char c = p_[pos_];
    if (static_cast<unsigned char>(c) >= 0x80 || !(is_ascii_letter(c) || is_digit(c))) {
      // Any other character stands for itself.
      out_ += '\\';
      copy_char();
      atom_done();
      return;
    }
    ++pos_;
    if (auto shorthand = class_shorthand(c, true)) {
      out_ += *shorthand;
      atom_done();
      return;
    }
    switch (c) {
      case 'A':
        out_ += "\\A";
        repeatable_ = false;
        last_was_repeat_ = false;
        return;
      case 'Z':
        // PCRE2's \Z also matches before a final newline, while \z matches only at the very end of
        // the text.
        out_ += "\\z";
        repeatable_ = false;
        last_was_repeat_ = false;
        return;
      case 'b':
      case 'B':
        // Python's \B never matches in an empty text.
        if (c == 'B') out_ += "(?!\\A\\z)";
        // A scoped (?a:...) sets ascii_ while UCP stays on for the compile, so an ASCII boundary
        // has to be spelled out with lookarounds instead of PCRE2's \b.
        out_ += ascii_ ? word_boundary_ascii(c == 'b') : std::string("\\") + c;
        repeatable_ = false;
        last_was_repeat_ = false;
        return;
      default:
        break;
    }
    if (is_digit(c)) {
      digit_escape(c, esc_start);
      return;
    }
    if (auto cp = char_escape(c, esc_start)) {
      out_ += hex_escape(*cp);
      atom_done();
      return;
    }
    fail(bad_escape(p_.substr(esc_start, 2)), esc_start);
  }

  // A boundary is where exactly one side is an ASCII word character; a non-boundary is where both
  // sides are or neither is.
  static std::string word_boundary_ascii(bool boundary) {
    std::string w = std::string("[") + ASCII_WORD + "]";
    if (boundary) return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
    return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
  }

  // \0 octal, \NNN octal, or a group reference of one or two digits.
  void digit_escape(char c, std::size_t esc_start) {
    if (c == '0') {
      unsigned v = 0;
      for (int k = 0; k < 2 && pos_ < p_.size() && is_octal(p_[pos_]); ++k) v = v * 8 + unsigned(p_[pos_++] - '0');
      out_ += hex_escape(v);
      atom_done();
      return;
    }
    if (pos_ < p_.size() && is_digit(p_[pos_])) {
      if (is_octal(c) && is_octal(p_[pos_]) && pos_ + 1 < p_.size() && is_octal(p_[pos_ + 1])) {
        unsigned v = unsigned(c - '0') * 64 + unsigned(p_[pos_] - '0') * 8 + unsigned(p_[pos_ + 1] - '0');
        pos_ += 2;
        if (v > 0377) {
          fail("octal escape value " + std::string(p_.substr(esc_start, 4)) + " outside of range 0-0o377", esc_start);
        }
        out_ += hex_escape(v);
        atom_done();
        return;
      }
      std::size_t number = std::size_t(c - '0') * 10 + std::size_t(p_[pos_++] - '0');
      backref(number, esc_start + 1);
      return;
    }
    backref(std::size_t(c - '0'), esc_start + 1);
  }

  // A ']' straight after '[' or '[^' is a literal, so "[]a]" becomes "[\]a]". A literal '[' is
  // escaped so PCRE2 cannot read "[:" as the start of a POSIX class. Other characters, '-' and
  // spaces included, are copied as they are.
  void char_class() {
    std::size_t start = pos_;
    out_ += '[';
    ++pos_;
    if (at('^')) {
      out_ += '^';
      ++pos_;
    }
    bool first = true;
    for (;;) {
      if (pos_ >= p_.size()) fail("unterminated character set", start);
      char c = p_[pos_];
      if (c == ']' && !first) {
        out_ += ']';
        ++pos_;
        return;
      }
      first = false;
      if (c == ']' || c == '[') {
        out_ += '\\';
        out_ += c;
        ++pos_;
      } else if (c == '\\') {
        class_escape();
      } else {
        copy_char();
      }
    }
  }

  // Inside a set, \b is backspace (U+0008). Any octal digit starts an octal escape of up to three
  // digits, since sets hold no group references; for example "[\7]" gives \x{7}. The digits 8 and
  // 9 fail as bad escapes.
  void class_escape() {
    std::size_t esc_start = pos_;
    ++pos_;
    if (pos_ >= p_.size()) fail("unterminated character set", esc_start);
    char c = p_[pos_];
    if (static_cast<unsigned char>(c) >= 0x80 || !(is_ascii_letter(c) || is_digit(c))) {
      out_ += '\\';
      copy_char();
      return;
    }
    ++pos_;
    if (auto shorthand = class_shorthand(c, false)) {
      // A shorthand cannot end a range, so "[\d-z]" fails with "bad character range \d-z", while a
      // trailing "-]" as in "[\d-]" is allowed.
      if (at('-') && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        fail("bad character range " + std::string(p_.substr(esc_start, pos_ + 2 - esc_start)), esc_start);
      }
      out_ += *shorthand;
      return;
    }
    if (c == 'b') {
      out_ += hex_escape(U'\b');
      return;
    }
    if (is_octal(c)) {
      unsigned v = unsigned(c - '0');
      for (int k = 0; k < 2 && pos_ < p_.size() && is_octal(p_[pos_]); ++k) v = v * 8 + unsigned(p_[pos_++] - '0');
      if (v > 0377) {
        fail("octal escape value " + std::string(p_.substr(esc_start, pos_ - esc_start)) + " outside of range 0-0o377",
             esc_start);
      }
      out_ += hex_escape(v);
      return;
    }
    if (auto cp = char_escape(c, esc_start)) {
      out_ += hex_escape(*cp);
      return;
    }
    fail(bad_escape(p_.substr(esc_start, 2)), esc_start);
  }

 public:
  // Conditions may name groups defined later; they are checked at the end.
  void check_conditions() const {
    for (const auto& [number, at_pos] : conditions_) {
      if (number > groups_) fail("invalid group reference " + std::to_string(number), at_pos);
    }
  }

 private:
  std::string_view p_;
  std::size_t pos_ = 0;
  std::string out_;
  std::vector<Open> stack_;
  std::set<std::size_t> open_groups_;
  // Pairs of (group number, byte position of the id) from (?(n) conditions.
  std::vector<std::pair<std::size_t, std::size_t>> conditions_;
  std::size_t groups_ = 0;
  std::map<std::string, std::size_t> names_;
  // verbose_ and ascii_ are the current scoped state, saved in and restored from Open; the global_
  // flags are set only by leading flag groups.
  bool verbose_ = false;
  bool ascii_ = false;
  bool global_i_ = false;
  bool global_m_ = false;
  bool global_s_ = false;
  bool global_a_ = false;
  // repeatable_ means the last item can take a quantifier; last_was_repeat_ means the last item
  // was a quantifier.
  bool repeatable_ = false;
  bool last_was_repeat_ = false;
};

// pcre2_get_error_message returns a negative value for an unknown code or a truncated message; in
// that case the bare code number is reported.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "PCRE2 error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buf), std::size_t(n));
}

}  // namespace

Translation translate_pattern(std::string_view pattern) {
  // Checked first, so decode_at, cp_index and the later PCRE2_NO_UTF_CHECK all work on well-formed
  // UTF-8.
  if (!pytext::is_valid_utf8(pattern)) throw PatternError("the pattern is not valid UTF-8");
  Translator t(pattern);
  Translation out = t.run();
  t.check_conditions();
  return out;
}

// With LF as the only newline, '.', '^' and '$' treat only \n as a line break. UCP, set when the
// pattern is not globally ASCII, makes \w, \d and \b use Unicode properties. A compile error
// becomes a PatternError with PCRE2's message and no position. code_ is freed by the destructor.
Regex::Regex(std::string_view pattern) : translation_(translate_pattern(pattern)) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> ctx(
      pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_LF);
  pcre2_set_bsr(ctx.get(), PCRE2_BSR_UNICODE);
  // ALT_CIRCUMFLEX: a multiline ^ also matches after a line feed that ends the text, as in Python.
  std::uint32_t options = PCRE2_UTF | PCRE2_NO_UTF_CHECK | PCRE2_NEVER_BACKSLASH_C | PCRE2_ALT_CIRCUMFLEX;
  if (!translation_.ascii) options |= PCRE2_UCP;
  int error = 0;
  PCRE2_SIZE offset = 0;
  const auto& p = translation_.pattern;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), options, &error, &offset, ctx.get());
  if (code_ == nullptr) throw PatternError(pcre2_message(error));
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

// Splits the replacement into literal strings and group numbers, where 0 is the whole match.
// Numbers above regex.groups() fail. For example "x\1y" gives the pieces "x", 1, "y". An unknown
// \g<name> raises UnknownGroupError, which carries no position, instead of PatternError.
Template parse_template(const Regex& regex, std::string_view r) {
  if (!pytext::is_valid_utf8(r)) throw PatternError("the replacement is not valid UTF-8");
  Template t;
  std::string literal;
  // Ends the current literal as a piece, so literal and group pieces stay in source order.
  auto flush = [&] {
    if (!literal.empty()) t.pieces.emplace_back(std::move(literal));
    literal.clear();
  };
  auto fail = [&](const std::string& what, std::size_t byte_pos) {
    throw PatternError(what + " at position " + std::to_string(pytext::cp_index(r, byte_pos)));
  };
  auto group = [&](std::size_t number, std::size_t at_pos) {
    if (number > regex.groups()) fail("invalid group reference " + std::to_string(number), at_pos);
    flush();
    t.pieces.emplace_back(number);
  };
  std::size_t i = 0;
  while (i < r.size()) {
    std::size_t next = r.find('\\', i);
    if (next == std::string_view::npos) {
      literal.append(r.substr(i));
      break;
    }
    literal.append(r.substr(i, next - i));
    std::size_t esc = next;
    i = next + 1;
    if (i >= r.size()) fail("bad escape (end of pattern)", esc);
    char c = r[i];
    if (c == 'g') {
      ++i;
      // "\g" without a following '<' is reported at the position just after the g.
      if (i >= r.size() || r[i] != '<') fail("missing <", i);
      ++i;
      std::size_t end = r.find('>', i);
      if (end == std::string_view::npos) fail("missing >, unterminated name", i);
      std::string name(r.substr(i, end - i));
      if (name.empty()) fail("missing group name", i);
      std::size_t name_pos = i;
      i = end + 1;
      if (!is_identifier(name)) {
        auto read = group_number(name);
        if (const auto* error = std::get_if<std::string>(&read)) fail(*error, name_pos);
        group(std::get<std::size_t>(read), name_pos);
        continue;
      }
      auto it = regex.names().find(name);
      if (it == regex.names().end()) throw UnknownGroupError("unknown group name '" + name + "'");
      group(it->second, name_pos);
      continue;
    }
    // "\0" alone gives a NUL character; up to two more octal digits are taken, and the value is
    // added to the literal as UTF-8.
    if (c == '0') {
      ++i;
      unsigned v = 0;
      for (int k = 0; k < 2 && i < r.size() && is_octal(r[i]); ++k) v = v * 8 + unsigned(r[i++] - '0');
      pytext::append_utf8(literal, v);
      continue;
    }
    if (is_digit(c)) {
      ++i;
      if (i < r.size() && is_digit(r[i])) {
        if (is_octal(c) && is_octal(r[i]) && i + 1 < r.size() && is_octal(r[i + 1])) {
          unsigned v = unsigned(c - '0') * 64 + unsigned(r[i] - '0') * 8 + unsigned(r[i + 1] - '0');
          i += 2;
          if (v > 0377) fail("octal escape value " + std::string(r.substr(esc, 4)) + " outside of range 0-0o377", esc);
          pytext::append_utf8(literal, v);
          continue;
        }
        group(std::size_t(c - '0') * 10 + std::size_t(r[i++] - '0'), esc + 1);
        continue;
      }
      group(std::size_t(c - '0'), esc + 1);
      continue;
    }
    // Here \b is backspace, unlike the word boundary in patterns, and "\\" gives a single
    // backslash.
    static constexpr std::pair<char, char> ESCAPES[] = {{'a', '\a'}, {'b', '\b'}, {'f', '\f'}, {'n', '\n'},
                                                        {'r', '\r'}, {'t', '\t'}, {'v', '\v'}, {'\\', '\\'}};
    auto known = std::find_if(std::begin(ESCAPES), std::end(ESCAPES), [c](const auto& e) { return e.first == c; });
    if (known != std::end(ESCAPES)) {
      literal += known->second;
      ++i;
      continue;
    }
    // Digits were handled above, so only letters that are not in the table fail, for example "\q".
    if (is_ascii_letter(c)) fail(bad_escape(r.substr(esc, 2)), esc);
    // i still points at the escaped character, so the next pass of the loop copies it after the
    // kept backslash: "\-" stays "\-".
    literal += '\\';  // any other character keeps its backslash
  }
  flush();
  return t;
}

struct Matcher {
  // Each match appends the text since the last match, then the template pieces, and moves start to
  // the match end. After an empty match, PCRE2_NOTEMPTY_ATSTART forbids another empty match at the
  // same offset, so the loop advances. For example, "x*" on "ab" with "-" matches empty at 0, 1
  // and 2, giving "-a-b-" and a count of 3. The `<=` allows a final empty match at the end of the
  // text.
  static SubResult run(const Regex& regex, const Template& tmpl, std::string_view text) {
    auto* code = static_cast<pcre2_code*>(regex.code_);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> mctx(pcre2_match_context_create(nullptr),
                                                                                   pcre2_match_context_free);
    if (!md || !mctx) throw std::bad_alloc();
    pcre2_set_match_limit(mctx.get(), MATCH_LIMIT);
    pcre2_set_depth_limit(mctx.get(), DEPTH_LIMIT);
    pcre2_set_heap_limit(mctx.get(), HEAP_LIMIT_KIB);

    // Matching passes PCRE2_NO_UTF_CHECK, so the text is checked once here.
    if (!pytext::is_valid_utf8(text)) throw std::runtime_error("the text is not valid UTF-8");
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    SubResult out;
    std::size_t copied = 0;  // text before this offset is already in the output
    std::size_t start = 0;
    bool after_empty = false;
    while (start <= text.size()) {
      std::uint32_t options = PCRE2_NO_UTF_CHECK | (after_empty ? PCRE2_NOTEMPTY_ATSTART : 0u);
      int rc = pcre2_match(code, subject, text.size(), start, options, md.get(), mctx.get());
      if (rc == PCRE2_ERROR_NOMATCH) break;
      // The three limit codes become MatchLimitError with advice; any other negative code becomes
      // runtime_error.
      if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
        throw MatchLimitError("the pattern needs too much backtracking on this text (" + pcre2_message(rc) +
                              "); make it more specific");
      }
      if (rc < 0) throw std::runtime_error(pcre2_message(rc));
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
      std::uint32_t pairs = pcre2_get_ovector_count(md.get());
      std::size_t m_start = ov[0];
      std::size_t m_end = ov[1];
      out.text.append(text.substr(copied, m_start - copied));
      for (const auto& piece : tmpl.pieces) {
        if (const auto* lit = std::get_if<std::string>(&piece)) {
          out.text += *lit;
          continue;
        }
        std::size_t g = std::get<std::size_t>(piece);
        // A group that did not take part in the match, or a number beyond the ovector, adds
        // nothing.
        if (g < pairs && ov[2 * g] != PCRE2_UNSET) out.text.append(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      }
      copied = m_end;
      ++out.count;
      after_empty = m_start == m_end;
      start = m_end;
    }
    // Whatever follows the last match is copied unchanged; with no matches this is the whole text
    // and count stays 0.
    out.text.append(text.substr(copied));
    return out;
  }
};

SubResult subn(const Regex& regex, const Template& tmpl, std::string_view text) {
  return Matcher::run(regex, tmpl, text);
}

}  // namespace quarvo::ai::tools::pyre
