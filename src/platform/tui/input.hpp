#pragma once

// The input decoder: terminal bytes in, key, paste and focus events out.
//
// Pure and incremental: bytes may arrive in any split; a sequence that is not
// complete yet stays buffered until the next feed. A lone ESC (or ESC followed
// by the start of a sequence) is ambiguous until more bytes arrive; the caller
// asks `pending()` and calls `flush()` after a short time-out without input.
// A paste whose end marker does not come is ended the same way: the caller asks
// `in_paste()` and calls `end_paste()` after a longer time-out.
//
// What it holds is bounded: a paste is delivered when it reaches the paste
// limit (the rest, up to its end marker, is dropped), and an escape sequence
// that grows past SEQUENCE_LIMIT is dropped (the rest, up to its end, too).
//
// Key names are lower case with the modifiers in the order ctrl+, meta+, shift+,
// super+ ("ctrl+s", "meta+enter", "shift+tab", "f2"). A printable key without
// modifiers is named by its character and carries it as text; space is "space".

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace tui {

struct KeyInput {
  std::string key;   // the key's name
  std::string text;  // the character typed, empty for non-printable keys
  bool operator==(const KeyInput&) const = default;
};

// A bracketed paste, whole, with CR and CRLF turned into LF.
struct PasteInput {
  std::string text;
  bool operator==(const PasteInput&) const = default;
};

struct FocusInput {
  bool gained = false;
  bool operator==(const FocusInput&) const = default;
};

// The terminal's answer to "CSI ? u": it speaks the kitty keyboard protocol.
struct KittyFlagsReply {
  int flags = 0;
  bool operator==(const KittyFlagsReply&) const = default;
};

// The answer to "CSI c" (primary device attributes); its parameters as sent.
struct DeviceAttributesReply {
  std::string params;
  bool operator==(const DeviceAttributesReply&) const = default;
};

using InputEvent = std::variant<KeyInput, PasteInput, FocusInput, KittyFlagsReply, DeviceAttributesReply>;

class InputDecoder {
 public:
  // The most bytes of one paste that are delivered.
  static constexpr std::size_t PASTE_LIMIT = std::size_t{64} << 20;
  // The most bytes of an escape sequence kept while it is incomplete.
  static constexpr std::size_t SEQUENCE_LIMIT = 4096;

  explicit InputDecoder(std::size_t paste_limit = PASTE_LIMIT);

  // Decodes what `bytes` completes; incomplete sequences wait for more.
  std::vector<InputEvent> feed(std::string_view bytes);

  // True when buffered bytes could still be the start of a longer sequence
  // (a lone ESC, a partial escape sequence or a partial UTF-8 character).
  // An unfinished paste is not pending: `flush()` leaves it open.
  bool pending() const;

  // Resolves what is buffered as if no more bytes will follow it: ESC alone is
  // "escape", ESC [ is "meta+[", a partial sequence is dropped.
  std::vector<InputEvent> flush();

  // True after a paste's start marker until its end marker (or `end_paste()`).
  bool in_paste() const;

  // Ends an unfinished paste as if its end marker had come: what came of it
  // (unless the paste limit already delivered it) is the paste event.
  std::vector<InputEvent> end_paste();

  // Bytes held for events not delivered yet.
  std::size_t buffered() const;

 private:
  void decode(std::vector<InputEvent>& out, bool final);
  // Each returns the number of bytes consumed at `pos`, or 0 when more are needed.
  std::size_t decode_escape(std::size_t pos, std::vector<InputEvent>& out, bool final);
  std::size_t decode_csi(std::size_t pos, std::vector<InputEvent>& out, bool final);
  std::size_t decode_plain(std::size_t pos, std::vector<InputEvent>& out, bool final, unsigned modifiers);
  void drop_sequence(std::size_t pos);
  void add_paste(std::string_view bytes, std::vector<InputEvent>& out);
  void take_paste(std::vector<InputEvent>& out);

  std::size_t paste_limit_;
  std::string buf_;
  bool in_paste_ = false;
  bool paste_delivered_ = false;  // the limit was reached: the rest of the paste is dropped
  std::string paste_;
};

namespace detail {
// Modifier bits as the kitty and xterm protocols number them (value - 1).
enum : unsigned {
  MOD_SHIFT = 1,
  MOD_ALT = 2,
  MOD_CTRL = 4,
  MOD_SUPER = 8,
  MOD_HYPER = 16,
  MOD_META = 32,
};
// The name of the key with code point `cp` under `mods`; empty when it has none.
std::string key_name(char32_t cp, unsigned mods);
}  // namespace detail

}  // namespace tui

QUARVO_EXPORT_END
