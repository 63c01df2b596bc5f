/*
 * Turns raw terminal bytes into key, paste, focus and reply events. InputDecoder keeps unconsumed
 * bytes in buf_. feed appends to it and decodes as far as whole sequences allow, leaving an
 * incomplete tail for the next feed or for flush, which decodes the tail as it stands. decode
 * sends ESC-led bytes to decode_escape and decode_csi and other bytes to decode_plain; each
 * returns how many bytes it used, or 0 to wait for more. Between bracketed paste markers, bytes go
 * to paste_ instead, bounded by the paste limit. key_name and emit_codepoint give each key a name
 * with modifier prefixes, and text only when the key types something.
 */
#include "platform/tui/input.hpp"

#include "platform/pytext/utf8.hpp"
#include "platform/richtext/width.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace tui {
namespace detail {

namespace {

// Alt and meta both give "meta+". The order is fixed, for example "ctrl+meta+shift+a".
std::string prefix(unsigned mods) {
  std::string p;
  if (mods & MOD_CTRL) {
    p += "ctrl+";
  }
  if (mods & (MOD_ALT | MOD_META)) {
    p += "meta+";
  }
  if (mods & MOD_SHIFT) {
    p += "shift+";
  }
  if (mods & MOD_SUPER) {
    p += "super+";
  }
  return p;
}

}  // namespace

// Enter, tab, escape, backspace and space get words, and both 8 and 127 are backspace.
std::string key_name(char32_t cp, unsigned mods) {
  switch (cp) {
    case 13:
      return prefix(mods) + "enter";
    case 9:
      return prefix(mods) + "tab";
    case 27:
      return prefix(mods) + "escape";
    case 8:
    case 127:
      return prefix(mods) + "backspace";
    case 32:
      return prefix(mods) + "space";
    default:
      break;
  }
  // Other control characters have no name, so no key is emitted for them.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
    return {};
  }
  // With shift alone, a lowercase ASCII letter is uppercased and no prefix is added: shift with
  // 'a' gives "A".
  if ((mods & ~MOD_SHIFT) == 0) {
    if ((mods & MOD_SHIFT) && cp >= 'a' && cp <= 'z') {
      cp -= 32;
    }
    std::string s;
    pytext::append_utf8(s, cp);
    return s;
  }
  // With other modifiers, an uppercase ASCII letter is lowered and shift is added: ctrl with 'A'
  // gives "ctrl+shift+a".
  if (cp >= 'A' && cp <= 'Z') {
    cp += 32;
    mods |= MOD_SHIFT;
  }
  std::string s = prefix(mods);
  pytext::append_utf8(s, cp);
  return s;
}

}  // namespace detail

namespace {

using namespace detail;

constexpr std::string_view PASTE_END = "\x1b[201~";

// Keys given this way never carry text.
void emit_named(std::vector<InputEvent>& out, std::string_view base, unsigned mods) {
  out.push_back(KeyInput{prefix(mods) + std::string(base), {}});
}

// A key given by code point (legacy character, CSI u, modifyOtherKeys).
void emit_codepoint(std::vector<InputEvent>& out, char32_t cp, unsigned mods) {
  // Control characters without a name are skipped here.
  std::string name = key_name(cp, mods);
  if (name.empty()) {
    return;
  }
  std::string text;
  // Text is set only for printable keys with no modifier other than shift, and it is the name
  // itself ("A", "é"). Space types " " only with no modifier at all, so shift+space has no text.
  if ((mods & ~MOD_SHIFT) == 0 && cp > 32 && cp != 127) {
    text = name;
  } else if (mods == 0 && cp == 32) {
    text = " ";
  }
  out.push_back(KeyInput{std::move(name), std::move(text)});
}

unsigned clean_mods(long value) {
  if (value < 1) {
    return 0;
  }
  // The parameter is one more than the modifier bits, so 1, 0 or a negative value means no
  // modifiers.
  unsigned m = static_cast<unsigned>(value - 1);
  m &= ~(64U | 128U);  // caps lock, num lock
  if (m & MOD_META) {
    m = (m & ~MOD_META) | MOD_ALT;
  }
  return m & (MOD_SHIFT | MOD_ALT | MOD_CTRL | MOD_SUPER);
}

// Fields of a CSI parameter string: ';' separates fields, ':' sub-parameters.
using Fields = std::vector<std::vector<std::optional<long>>>;

// Empty or non-numeric parts become nullopt so positions are kept: "1;;3" gives
// [[1],[nullopt],[3]], "97:65;2" gives [[97,65],[2]], and "" gives [[nullopt]].
Fields parse_fields(std::string_view p) {
  Fields fields(1);
  std::size_t start = 0;
  auto push = [&](std::size_t end) {
    std::string_view s = p.substr(start, end - start);
    long v = 0;
    if (!s.empty() && std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) {
      fields.back().push_back(v);
    } else {
      fields.back().push_back(std::nullopt);
    }
  };
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == ';' || p[i] == ':') {
      push(i);
      if (i < p.size() && p[i] == ';') {
        fields.emplace_back();
      }
      start = i + 1;
    }
  }
  return fields;
}

// A missing field or sub-parameter reads as nullopt, the same as an empty one.
std::optional<long> field(const Fields& f, std::size_t i, std::size_t sub = 0) {
  if (i < f.size() && sub < f[i].size()) {
    return f[i][sub];
  }
  return std::nullopt;
}

// Kitty's private-use code points for keypad and navigation keys.
std::optional<std::string_view> kitty_functional(long code) {
  static constexpr std::array<std::string_view, 13> KEYPAD_TEXT = {"0", "1", "2", "3", "4", "5", "6",
                                                                   "7", "8", "9", ".", "/", "*"};
  // 57399 to 57411 map in order to the thirteen entries above.
  if (code >= 57399 && code <= 57411) {
    return KEYPAD_TEXT[static_cast<std::size_t>(code - 57399)];
  }
  switch (code) {
    case 57412:
      return "-";
    case 57413:
      return "+";
    case 57414:
      return "enter";
    case 57415:
      return "=";
    case 57417:
      return "left";
    case 57418:
      return "right";
    case 57419:
      return "up";
    case 57420:
      return "down";
    case 57421:
      return "pageup";
    case 57422:
      return "pagedown";
    case 57423:
      return "home";
    case 57424:
      return "end";
    case 57425:
      return "insert";
    case 57426:
      return "delete";
    default:
      return std::nullopt;
  }
}

// Maps the first number of a CSI … ~ sequence. 1 and 7 are both home, 4 and 8 are both end, and 16
// and 22 are absent, so f6 is 17.
std::optional<std::string_view> tilde_key(long n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pageup";
    case 6:
      return "pagedown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return std::nullopt;
  }
}

// Maps the final byte of a CSI or SS3 sequence to a key name.
std::optional<std::string_view> letter_key(char f) {
  switch (f) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return std::nullopt;
  }
}

// Length of the UTF-8 sequence led by `b`, 0 for a byte that cannot lead one.
std::size_t utf8_length(unsigned char b) {
  // 0x80 to 0xC1 and bytes above 0xF4 give 0.
  if (b < 0x80) {
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    return 4;
  }
  return 0;
}

}  // namespace

// A limit of 0 is raised to 1, so a paste always holds at least one byte.
InputDecoder::InputDecoder(std::size_t paste_limit) : paste_limit_(std::max<std::size_t>(paste_limit, 1)) {}

std::vector<InputEvent> InputDecoder::feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<InputEvent> out;
  decode(out, false);
  return out;
}

// Bytes held during a paste do not count as pending; they wait for the paste timeout instead.
bool InputDecoder::pending() const { return !in_paste_ && !buf_.empty(); }

// Does nothing during a paste, since those bytes belong to end_paste.
std::vector<InputEvent> InputDecoder::flush() {
  std::vector<InputEvent> out;
  if (!in_paste_) {
    decode(out, true);
  }
  return out;
}

bool InputDecoder::in_paste() const { return in_paste_; }

// Counts both undecoded bytes and paste bytes gathered so far.
std::size_t InputDecoder::buffered() const { return buf_.size() + paste_.size(); }

std::vector<InputEvent> InputDecoder::end_paste() {
  std::vector<InputEvent> out;
  if (in_paste_) {
    // What is held back as a possible start of the end marker came with the paste.
    add_paste(buf_, out);
    buf_.clear();
    take_paste(out);
  }
  return out;
}

// Adds paste bytes; at the limit the paste is delivered, cut before a character
// that does not fit whole, and what follows is dropped.
void InputDecoder::add_paste(std::string_view bytes, std::vector<InputEvent>& out) {
  // After an early delivery, every further byte of the same paste is dropped.
  if (paste_delivered_) {
    return;
  }
  std::size_t room = paste_limit_ - paste_.size();
  // The comparison is strict, so bytes that exactly fill the limit also deliver the paste.
  if (bytes.size() < room) {
    paste_.append(bytes);
    return;
  }
  paste_.append(bytes.substr(0, room));
  std::size_t lead = paste_.size();
  // Walks back over up to three trailing continuation bytes. If the lead byte before them needs
  // more bytes than remain, the partial character is cut. Example: a paste cut after two bytes of
  // a three-byte character loses those two bytes.
  while (lead > 0 && paste_.size() - lead < 3 && (static_cast<unsigned char>(paste_[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead > 0 && utf8_length(static_cast<unsigned char>(paste_[lead - 1])) > paste_.size() - (lead - 1)) {
    paste_.resize(lead - 1);
  }
  take_paste(out);
  // in_paste_ stays set so the rest of the paste is still swallowed. take_paste at the end marker
  // or timeout then resets both flags without a second event.
  in_paste_ = true;
  paste_delivered_ = true;
}

// Turns both CR and CRLF into LF: "a\r\nb\rc" becomes "a\nb\nc".
void InputDecoder::take_paste(std::vector<InputEvent>& out) {
  bool delivered = paste_delivered_;
  in_paste_ = false;
  paste_delivered_ = false;
  if (delivered) {
    return;
  }
  std::string text;
  text.reserve(paste_.size());
  for (std::size_t i = 0; i < paste_.size(); ++i) {
    if (paste_[i] == '\r') {
      text += '\n';
      if (i + 1 < paste_.size() && paste_[i + 1] == '\n') {
        ++i;
      }
    } else {
      text += paste_[i];
    }
  }
  paste_.clear();
  out.push_back(PasteInput{std::move(text)});
}

void InputDecoder::decode(std::vector<InputEvent>& out, bool final) {
  std::size_t pos = 0;
  while (pos < buf_.size()) {
    if (in_paste_) {
      // Only the end marker ends a paste; escape sequences inside the paste are taken as text.
      std::size_t end = buf_.find(PASTE_END, pos);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        std::size_t keep = 0;
        // Keeps the longest tail, at most the marker's length less one, that matches a start of
        // the end marker. Example: a buffer ending in ESC "[20" keeps those four bytes for the
        // next read.
        for (std::size_t k = std::min(PASTE_END.size() - 1, buf_.size() - pos); k > 0; --k) {
          if (std::string_view(buf_).substr(buf_.size() - k) == PASTE_END.substr(0, k)) {
            keep = k;
            break;
          }
        }
        add_paste(std::string_view(buf_).substr(pos, buf_.size() - pos - keep), out);
        pos = buf_.size() - keep;
        break;
      }
      add_paste(std::string_view(buf_).substr(pos, end - pos), out);
      pos = end + PASTE_END.size();
      take_paste(out);
      continue;
    }
    // A zero count means the sequence is unfinished, so decoding stops and the rest waits.
    std::size_t n = buf_[pos] == '\x1b' ? decode_escape(pos, out, final) : decode_plain(pos, out, final, 0);
    if (n == 0) {
      // An unfinished sequence longer than SEQUENCE_LIMIT is shortened by drop_sequence, so buf_
      // does not keep growing with it.
      if (buf_.size() - pos > SEQUENCE_LIMIT) {
        drop_sequence(pos);
      }
      break;
    }
    pos += n;
  }
  // Only the bytes that were used are removed; the rest are decoded on the next call.
  buf_.erase(0, pos);
}

// No terminal sends a sequence this long. What came of it is dropped; what is
// left stands for an empty one of its kind, which decodes to nothing when the
// rest of it has come: an operating system command (with an ESC that may start
// its terminator), or a CSI in the form of the replies that are dropped.
void InputDecoder::drop_sequence(std::size_t pos) {
  // The byte after ESC is ']' only for an operating system command; anything else is treated as a
  // CSI.
  if (buf_[pos + 1] == ']') {
    buf_.replace(pos, std::string::npos, buf_.back() == '\x1b' ? "\x1b]\x1b" : "\x1b]");
  } else {
    buf_.replace(pos, std::string::npos, "\x1b[<");
  }
}

std::size_t InputDecoder::decode_plain(std::size_t pos, std::vector<InputEvent>& out, bool final, unsigned mods) {
  auto b = static_cast<unsigned char>(buf_[pos]);
  // ASCII control bytes are keys of their own and always use exactly one byte.
  if (b < 0x20 || b == 0x7F) {
    switch (b) {
      case 0x0D:
        emit_codepoint(out, 13, mods);
        break;
      case 0x09:
        emit_codepoint(out, 9, mods);
        break;
      case 0x08:
      case 0x7F:
        emit_codepoint(out, 127, mods);
        break;
      case 0x00:
        emit_named(out, "space", mods | MOD_CTRL);
        break;
      case 0x1B:
        emit_codepoint(out, 27, mods);
        break;
      case 0x1C:
        emit_codepoint(out, '\\', mods | MOD_CTRL);
        break;
      case 0x1D:
        emit_codepoint(out, ']', mods | MOD_CTRL);
        break;
      case 0x1E:
        emit_codepoint(out, '^', mods | MOD_CTRL);
        break;
      case 0x1F:
        emit_codepoint(out, '_', mods | MOD_CTRL);
        break;
      default:  // 0x01..0x1A: ctrl+a .. ctrl+z, including 0x0A as ctrl+j
        emit_codepoint(out, static_cast<char32_t>('a' + b - 1), mods | MOD_CTRL);
        break;
    }
    return 1;
  }
  std::size_t len = utf8_length(b);
  if (len == 0) {
    return 1;  // a stray continuation or invalid byte
  }
  if (pos + len > buf_.size()) {
    // Incomplete: wait, unless the bytes present are already invalid.
    for (std::size_t i = pos + 1; i < buf_.size(); ++i) {
      // A later byte that is not a continuation shows the sequence is broken: the bytes before it
      // are dropped and decoding resumes there.
      if ((static_cast<unsigned char>(buf_[i]) & 0xC0) != 0x80) {
        return i - pos;
      }
    }
    // With final, an incomplete character is dropped whole.
    return final ? buf_.size() - pos : 0;
  }
  richtext::Decoded d = richtext::decode_utf8(std::string_view(buf_).substr(pos, len));
  if (!d.valid) {
    // Only the length the decoder reports is skipped, so a valid character right after a bad lead
    // byte is still read.
    return static_cast<std::size_t>(d.length);  // dropped; what follows is decoded afresh
  }
  char32_t cp = d.cp;
  emit_codepoint(out, cp, mods);
  return len;
}

std::size_t InputDecoder::decode_escape(std::size_t pos, std::vector<InputEvent>& out, bool final) {
  // A lone ESC waits for more bytes unless final, in which case it is the escape key.
  if (pos + 1 >= buf_.size()) {
    if (final) {
      emit_codepoint(out, 27, 0);
      return 1;
    }
    return 0;
  }
  char next = buf_[pos + 1];
  if (next == '[') {
    return decode_csi(pos, out, final);
  }
  if (next == 'O') {
    // ESC O alone on a flush is alt with 'O', which key_name turns into "meta+shift+o".
    if (pos + 2 >= buf_.size()) {
      if (final) {
        emit_codepoint(out, 'O', MOD_ALT);
        return 2;
      }
      return 0;
    }
    char f = buf_[pos + 2];
    if (auto k = letter_key(f)) {
      emit_named(out, *k, 0);
    } else if (f == 'M') {
      emit_codepoint(out, 13, 0);
    } else if (f >= 'j' && f <= 'y') {
      // Application keypad: SS3 j..y are * + , - . / 0..9.
      emit_codepoint(out, static_cast<char32_t>('*' + (f - 'j')), 0);
    } else if (f == 'X') {
      emit_codepoint(out, '=', 0);
    }
    // SS3 with an unknown final byte is consumed silently.
    return 3;
  }
  // An unterminated command waits, and on a flush it is dropped whole.
  if (next == ']') {
    // Operating system command: skipped up to BEL or ST.
    for (std::size_t i = pos + 2; i < buf_.size(); ++i) {
      if (buf_[i] == '\x07') {
        return i + 1 - pos;
      }
      if (buf_[i] == '\x1b' && i + 1 < buf_.size() && buf_[i + 1] == '\\') {
        return i + 2 - pos;
      }
    }
    return final ? buf_.size() - pos : 0;
  }
  // ESC ESC gives escape for the first byte only; the second is decoded next and may start a
  // sequence.
  if (next == '\x1b') {
    emit_codepoint(out, 27, 0);
    return 1;
  }
  // Any other byte after ESC is that key with alt: ESC a gives "meta+a" with no text.
  std::size_t n = decode_plain(pos + 1, out, final, MOD_ALT);
  return n == 0 ? 0 : n + 1;
}

std::size_t InputDecoder::decode_csi(std::size_t pos, std::vector<InputEvent>& out, bool final) {
  std::size_t i = pos + 2;
  // Parameter and intermediate bytes run until a final byte in 0x40 to 0x7E.
  while (i < buf_.size()) {
    auto c = static_cast<unsigned char>(buf_[i]);
    if (c >= 0x40 && c <= 0x7E) {
      break;
    }
    if (c < 0x20 || c > 0x3F) {
      return i - pos;  // malformed: drop what came before this byte
    }
    ++i;
  }
  if (i >= buf_.size()) {
    if (!final) {
      return 0;
    }
    // On a flush, ESC [ alone is alt with '['; a longer unfinished CSI is dropped.
    if (i == pos + 2) {
      emit_codepoint(out, '[', MOD_ALT);
      return 2;
    }
    return buf_.size() - pos;
  }
  char f = buf_[i];
  std::string_view params = std::string_view(buf_).substr(pos + 2, i - pos - 2);
  std::size_t len = i + 1 - pos;

  // Needs six bytes in all before anything is consumed.
  if (f == 'M' && params.empty()) {
    // X10 mouse report: three more bytes, ignored.
    if (pos + 6 > buf_.size()) {
      return final ? buf_.size() - pos : 0;
    }
    return 6;
  }
  if (!params.empty() && (params[0] == '?' || params[0] == '<' || params[0] == '>' || params[0] == '=')) {
    char lead = params[0];
    std::string_view rest = params.substr(1);
    // Kitty's reply to a flags query; a non-numeric flags value leaves 0.
    if (lead == '?' && f == 'u') {
      int flags = 0;
      std::from_chars(rest.data(), rest.data() + rest.size(), flags);
      out.push_back(KittyFlagsReply{flags});
    } else if (lead == '?' && f == 'c') {
      out.push_back(DeviceAttributesReply{std::string(rest)});
    }
    return len;  // mouse reports and other replies are dropped
  }
  // Only digits, ':' and ';' may appear in a key sequence.
  for (char c : params) {
    if (c < '0' || c > ';') {
      return len;  // intermediates or unknown forms: not a key
    }
  }

  Fields fields = parse_fields(params);
  // An absent modifier field counts as 1, which means no modifiers.
  unsigned mods = clean_mods(field(fields, 1).value_or(1));

  if (f == '~') {
    long n = field(fields, 0).value_or(0);
    // 200 starts a bracketed paste; decode's paste branch then gathers the bytes that follow.
    if (n == 200) {
      in_paste_ = true;
      paste_.clear();
    } else if (n == 27) {
      // xterm modifyOtherKeys: CSI 27 ; modifiers ; code ~
      if (auto code = field(fields, 2)) {
        // No key is emitted when the code field is missing.
        emit_codepoint(out, static_cast<char32_t>(*code), mods);
      }
    } else if (auto k = tilde_key(n)) {
      emit_named(out, *k, mods);
    }
    return len;
  }
  if (f == 'u') {
    long code = field(fields, 0).value_or(0);
    // The event type is the second sub-parameter of the modifier field; any value other than 3 is
    // handled as a press.
    if (field(fields, 1, 1).value_or(1) == 3) {
      return len;  // key release
    }
    // Codes in the Unicode private use area are kitty's functional keys, and unlisted ones are
    // dropped.
    if (code >= 57344 && code <= 63743) {
      if (auto k = kitty_functional(code)) {
        // Single-character keypad names go through emit_codepoint, so they carry text; the named
        // keys do not.
        if (k->size() == 1) {
          emit_codepoint(out, static_cast<char32_t>((*k)[0]), mods);
        } else if (*k == "enter") {
          emit_codepoint(out, 13, mods);
        } else {
          emit_named(out, *k, mods);
        }
      }
      return len;
    }
    // Code 0 and values beyond Unicode emit nothing.
    if (code > 0 && code <= 0x10FFFF) {
      emit_codepoint(out, static_cast<char32_t>(code), mods);
    }
    return len;
  }
  // CSI Z is Shift+Tab, so shift is added whatever modifiers came with it.
  if (f == 'Z') {
    emit_named(out, "tab", mods | MOD_SHIFT);
    return len;
  }
  // Focus in and out reports are recognised only without parameters.
  if (params.empty() && (f == 'I' || f == 'O')) {
    out.push_back(FocusInput{f == 'I'});
    return len;
  }
  // An unknown final byte is consumed with no event.
  if (auto k = letter_key(f)) {
    emit_named(out, *k, mods);
  }
  return len;
}

}  // namespace tui
