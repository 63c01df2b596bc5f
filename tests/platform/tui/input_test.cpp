/*
 * Tests tui::InputDecoder, which turns raw terminal bytes into InputEvent values: keys with names
 * and text, bracketed pastes, focus changes and replies to terminal queries. Each table case must
 * give the same events whether fed at once or byte by byte, and so must any split of the joined
 * cases. This shows the decoder keeps partial sequences across feed calls. flush stands in for a
 * time-out that settles a waiting escape, while a paste ends only with its end marker, end_paste
 * or its size limit.
 */
#include "platform/tui/input.hpp"

#include <gtest/gtest.h>

namespace {

using tui::InputDecoder;
using tui::InputEvent;
using tui::KeyInput;
using tui::PasteInput;

// Names of the key events (and a mark for the others) decoded from `bytes`,
// with a time-out flush at the end.
std::vector<std::string> names(const std::vector<InputEvent>& evs) {
  // Reduces each event to one string so that a whole decode compares as a single list; variants
  // not matched here add nothing.
  std::vector<std::string> out;
  for (const auto& ev : evs) {
    if (auto* k = std::get_if<KeyInput>(&ev)) {
      out.push_back(k->key);
    } else if (auto* p = std::get_if<PasteInput>(&ev)) {
      out.push_back("paste:" + p->text);
    } else if (auto* f = std::get_if<tui::FocusInput>(&ev)) {
      out.push_back(f->gained ? "focus-in" : "focus-out");
    } else if (auto* r = std::get_if<tui::KittyFlagsReply>(&ev)) {
      out.push_back("kitty:" + std::to_string(r->flags));
    } else if (auto* d = std::get_if<tui::DeviceAttributesReply>(&ev)) {
      out.push_back("da:" + d->params);
    }
  }
  return out;
}

// Feeds everything in one call, then flushes so that a trailing escape still yields its event.
std::vector<InputEvent> decode_whole(std::string_view bytes) {
  InputDecoder d;
  auto evs = d.feed(bytes);
  auto rest = d.flush();
  evs.insert(evs.end(), rest.begin(), rest.end());
  return evs;
}

// Feeds one byte at a time; flushes only at the end, as a time-out would.
std::vector<InputEvent> decode_bytewise(std::string_view bytes) {
  InputDecoder d;
  std::vector<InputEvent> evs;
  for (char c : bytes) {
    // A one-byte view over c, so each call sees at most a single byte of any sequence.
    auto part = d.feed(std::string_view(&c, 1));
    evs.insert(evs.end(), part.begin(), part.end());
  }
  auto rest = d.flush();
  evs.insert(evs.end(), rest.begin(), rest.end());
  return evs;
}

// what labels the case in failure messages; keys lists the names that names() must return for
// bytes.
struct Case {
  const char* what;
  std::string bytes;
  std::vector<std::string> keys;
};

const std::vector<Case>& cases() {
  // Built once and shared by both table tests; a case with empty keys expects its bytes to yield
  // nothing.
  static const std::vector<Case> table = {
      // legacy bytes
      {"enter", "\r", {"enter"}},
      {"ctrl+j is not enter", "\n", {"ctrl+j"}},
      {"tab", "\t", {"tab"}},
      {"backspace 7f and 08", "\x7f\x08", {"backspace", "backspace"}},
      {"ctrl letters", "\x01\x13\x11\x12\x1a", {"ctrl+a", "ctrl+s", "ctrl+q", "ctrl+r", "ctrl+z"}},
      {"ctrl+space and ctrl+]", std::string("\x00\x1d", 2), {"ctrl+space", "ctrl+]"}},
      {"printables", "aA1 ", {"a", "A", "1", "space"}},
      {"utf-8", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"}},
      {"meta letters", "\x1bq\x1bs\x1br", {"meta+q", "meta+s", "meta+r"}},
      {"meta upper case", "\x1bQ", {"meta+shift+q"}},
      {"meta+enter", "\x1b\r", {"meta+enter"}},
      {"meta+ctrl", "\x1b\x13", {"ctrl+meta+s"}},
      {"shift+tab", "\x1b[Z", {"shift+tab"}},
      {"arrows CSI and SS3", "\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA", {"up", "down", "right", "left", "up"}},
      {"home/end forms",
       "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
       {"home", "end", "home", "end", "home", "end", "home", "end"}},
      {"editing keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~", {"insert", "delete", "pageup", "pagedown"}},
      {"function keys", "\x1bOP\x1bOQ\x1b[12~\x1b[15~\x1b[24~", {"f1", "f2", "f2", "f5", "f12"}},
      {"modified arrow", "\x1b[1;5A\x1b[1;2D", {"ctrl+up", "shift+left"}},
      {"keypad enter", "\x1bOM", {"enter"}},
      // xterm modifyOtherKeys
      {"mok ctrl+enter", "\x1b[27;5;13~", {"ctrl+enter"}},
      {"mok shift+enter", "\x1b[27;2;13~", {"shift+enter"}},
      {"mok ctrl+tab", "\x1b[27;5;9~", {"ctrl+tab"}},
      // kitty CSI u (also tmux extended keys)
      {"kitty ctrl+enter", "\x1b[13;5u", {"ctrl+enter"}},
      {"kitty shift+enter", "\x1b[13;2u", {"shift+enter"}},
      {"kitty meta+enter", "\x1b[13;3u", {"meta+enter"}},
      {"kitty ctrl+j", "\x1b[106;5u", {"ctrl+j"}},
      {"kitty ctrl+s/q/r", "\x1b[115;5u\x1b[113;5u\x1b[114;5u", {"ctrl+s", "ctrl+q", "ctrl+r"}},
      {"kitty meta+s/q/r", "\x1b[115;3u\x1b[113;3u\x1b[114;3u", {"meta+s", "meta+q", "meta+r"}},
      {"kitty shift+tab", "\x1b[9;2u", {"shift+tab"}},
      {"kitty escape", "\x1b[27u", {"escape"}},
      {"kitty ctrl+backspace", "\x1b[127;5u", {"ctrl+backspace"}},
      {"kitty keypad enter", "\x1b[57414u", {"enter"}},
      {"kitty caps lock masked", "\x1b[115;69u", {"ctrl+s"}},
      {"kitty release dropped", "\x1b[115;5:3u", {}},
      {"kitty modifier key dropped", "\x1b[57441;2u", {}},
      {"kitty ctrl+shift letter", "\x1b[115;6u", {"ctrl+shift+s"}},
      // other input
      {"focus", "\x1b[I\x1b[O", {"focus-in", "focus-out"}},
      {"replies", "\x1b[?0u\x1b[?64;1;2c", {"kitty:0", "da:64;1;2"}},
      {"sgr mouse ignored", "\x1b[<0;10;5Mx", {"x"}},
      {"x10 mouse ignored", "\x1b[M !!y", {"y"}},
      {"unknown CSI dropped", "\x1b[99;9zq", {"q"}},
      {"OSC skipped", "\x1b]11;rgb:0000/0000/0000\x1b\\k", {"k"}},
      {"lone escape after time-out", "\x1b", {"escape"}},
      {"ESC [ alone is meta+[", "\x1b[", {"meta+["}},
      {"escape escape", "\x1b\x1b", {"escape", "escape"}},
      {"paste with CRLF and CR", "\x1b[200~a\r\nb\rc\x1b[201~", {"paste:a\nb\nc"}},
      {"escape inside paste kept", "\x1b[200~x\x1b[Ay\x1b[201~z", {"paste:x\x1b[Ay", "z"}},
      {"invalid utf-8 dropped",
       "\xff"
       "a\xc3(",
       {"a", "("}},
  };
  return table;
}

TEST(InputDecoder, DecodesTableWholeAndByteByByte) {
  for (const auto& c : cases()) {
    EXPECT_EQ(names(decode_whole(c.bytes)), c.keys) << c.what << " (whole)";
    EXPECT_EQ(names(decode_bytewise(c.bytes)), c.keys) << c.what << " (byte by byte)";
  }
}

TEST(InputDecoder, SplitAtEveryPointGivesTheSameEvents) {
  std::string all;
  for (const auto& c : cases()) {
    // Cases whose result depends on a time-out, or on nothing following them, are left out. Glued
    // to the next case's bytes, they would decode differently.
    if (std::string_view(c.what).find("time-out") == std::string_view::npos &&
        std::string_view(c.what).find("alone") == std::string_view::npos &&
        std::string_view(c.what).find("escape escape") == std::string_view::npos) {
      all += c.bytes;
    }
  }
  auto expected = names(decode_whole(all));
  // Each cut splits the stream into two feeds with no flush between or after. The events must
  // still match the whole decode without any time-out.
  for (std::size_t cut = 1; cut < all.size(); ++cut) {
    InputDecoder d;
    auto evs = d.feed(std::string_view(all).substr(0, cut));
    auto more = d.feed(std::string_view(all).substr(cut));
    evs.insert(evs.end(), more.begin(), more.end());
    // Nothing may be left waiting once both halves are in, which is also why the flush inside
    // decode_whole adds nothing to expected.
    EXPECT_FALSE(d.pending());
    ASSERT_EQ(names(evs), expected) << "cut at " << cut;
  }
}

TEST(InputDecoder, PrintableKeysCarryTheirText) {
  auto evs = decode_whole("\xc3\xa9 \x1bq\r");
  ASSERT_EQ(evs.size(), 4u);
  // KeyInput holds the name, then the text. Printable keys carry their bytes as text, space is
  // named "space" with text " ", and meta or named keys such as enter carry empty text.
  EXPECT_EQ(std::get<KeyInput>(evs[0]), (KeyInput{"\xc3\xa9", "\xc3\xa9"}));
  EXPECT_EQ(std::get<KeyInput>(evs[1]), (KeyInput{"space", " "}));
  EXPECT_EQ(std::get<KeyInput>(evs[2]), (KeyInput{"meta+q", ""}));
  EXPECT_EQ(std::get<KeyInput>(evs[3]), (KeyInput{"enter", ""}));
}

TEST(InputDecoder, PendingOnlyWhileAmbiguous) {
  InputDecoder d;
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(names(d.feed("[1;5")), std::vector<std::string>{});
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(names(d.feed("A")), std::vector<std::string>{"ctrl+up"});
  EXPECT_FALSE(d.pending());
  // A paste waits for its end marker or end_paste(); flush does not end it.
  EXPECT_TRUE(d.feed("\x1b[200~abc\x1b[20").empty());
  // An open paste is not counted as pending, so a time-out has nothing to settle. The end marker
  // split across two feeds still closes it on the next feed.
  EXPECT_FALSE(d.pending());
  EXPECT_TRUE(d.flush().empty());
  EXPECT_EQ(names(d.feed("1~")), std::vector<std::string>{"paste:abc"});
}

TEST(InputDecoder, EndPasteDeliversAPasteWithoutItsEndMarker) {
  InputDecoder d;
  EXPECT_TRUE(d.feed("\x1b[200~one\rtwo").empty());
  EXPECT_TRUE(d.feed("\x03\x1b[20").empty());  // ctrl+c inside a paste is text
  EXPECT_TRUE(d.in_paste());
  EXPECT_FALSE(d.pending());
  // end_paste hands over the body gathered so far, with CR already turned into LF and the
  // incomplete end marker kept as text, and then empties the buffer.
  EXPECT_EQ(names(d.end_paste()), std::vector<std::string>{"paste:one\ntwo\x03\x1b[20"});
  EXPECT_FALSE(d.in_paste());
  EXPECT_EQ(d.buffered(), 0u);
  // Keys are keys again; an end marker that comes late is dropped.
  EXPECT_EQ(names(d.feed("\x03\x1b[201~q")), (std::vector<std::string>{"ctrl+c", "q"}));
  EXPECT_TRUE(d.end_paste().empty());
}

TEST(InputDecoder, PasteIsDeliveredAtTheLimitAndTheRestDropped) {
  // The default limit is 64 << 20 bytes, that is 64 MiB; the cases below pass a limit of 8
  // instead.
  static_assert(InputDecoder::PASTE_LIMIT == 64u << 20);
  struct Case {
    const char* what;
    std::string body;
    std::string delivered;
  };
  // With a limit of 8, the body is cut at 8 bytes and never inside a character. Six letters plus a
  // two-byte character fit exactly, while seven letters leave no room for it, so only the seven
  // letters come out.
  const std::vector<Case> cases = {
      {"under the limit", "abcdefg", "abcdefg"},
      {"at the limit", "abcdefgh", "abcdefgh"},
      {"over the limit", "abcdefghijkl", "abcdefgh"},
      {"a character that fits whole", "abcdef\xc3\xa9xyz", "abcdef\xc3\xa9"},
      {"a character cut by the limit", "abcdefg\xc3\xa9xyz", "abcdefg"},
      {"a four-byte character cut", "abcdef\xf0\x9f\x98\x80", "abcdef"},
  };
  for (const auto& c : cases) {
    std::string bytes = "\x1b[200~" + c.body + "\x1b[201~z";
    std::vector<std::string> expected{"paste:" + c.delivered, "z"};
    InputDecoder whole(8);
    EXPECT_EQ(names(whole.feed(bytes)), expected) << c.what;
    InputDecoder bytewise(8);
    std::vector<InputEvent> evs;
    for (char b : bytes) {
      auto more = bytewise.feed(std::string_view(&b, 1));
      evs.insert(evs.end(), more.begin(), more.end());
      // While feeding byte by byte, the decoder never holds more than the limit plus 5 bytes.
      EXPECT_LE(bytewise.buffered(), 8u + 5u) << c.what;
    }
    EXPECT_EQ(names(evs), expected) << c.what << " (byte by byte)";
  }
  // After the limit nothing more comes of the paste, not even at its time-out.
  InputDecoder d(4);
  EXPECT_EQ(names(d.feed("\x1b[200~abcdef")), std::vector<std::string>{"paste:abcd"});
  EXPECT_TRUE(d.in_paste());
  EXPECT_TRUE(d.feed("ghi").empty());
  EXPECT_EQ(d.buffered(), 0u);
  EXPECT_TRUE(d.end_paste().empty());
  EXPECT_EQ(names(d.feed("\x03")), std::vector<std::string>{"ctrl+c"});
}

TEST(InputDecoder, OverlongSequenceIsDroppedUpToItsEnd) {
  struct Case {
    std::string start;
    char body;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"\x1b]", 'a', "\x07"}, {"\x1b]", 'a', "\x1b\\"}, {"\x1b[", '1', "A"}, {"\x1b[", ' ', "~"}};
  for (const auto& c : cases) {
    InputDecoder d;
    EXPECT_TRUE(d.feed(c.start).empty());
    for (int i = 0; i < 4; ++i) {
      // Four feeds of 3000 bytes each pass the limit, yet the buffered size never goes above
      // SEQUENCE_LIMIT and no event comes out.
      EXPECT_TRUE(d.feed(std::string(3000, c.body)).empty()) << c.start << c.end;
      EXPECT_LE(d.buffered(), InputDecoder::SEQUENCE_LIMIT);
    }
    // Once the terminator arrives, the oversized sequence is gone and the bytes after it decode as
    // usual.
    EXPECT_EQ(names(d.feed(c.end + "\x1b[Aq")), (std::vector<std::string>{"up", "q"})) << c.start << c.end;
  }
}

TEST(InputDecoder, LargePasteIsOneEvent) {
  std::string body;
  std::string expected;
  for (int i = 1; i <= 25; ++i) {
    body += "line " + std::to_string(i) + "\r";
    expected += "line " + std::to_string(i) + "\n";
  }
  // Fed byte by byte, 25 lines ending in CR must still come out as a single PasteInput with LF
  // endings.
  auto evs = decode_bytewise("\x1b[200~" + body + "\x1b[201~");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<PasteInput>(evs[0]).text, expected);
}

}  // namespace
