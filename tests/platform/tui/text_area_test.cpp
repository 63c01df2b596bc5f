/*
 * Tests for the TextArea widget. They check that cursor locations count code points and are
 * clamped, and that replace swaps a range and returns the new cursor. Inside a headless app they
 * check that editing keys move by grapheme clusters and that soft wrap breaks at spaces or between
 * graphemes. A randomized run checks that a box edited step by step measures, places its cursor
 * and draws the same as a box given the final text at once. The app classes keep raw pointers to
 * the boxes they compose, and the drive callbacks read them only after compose has run.
 */
#include <gtest/gtest.h>

#include <random>

#include "app_harness.hpp"

namespace {

using tui::HeadlessTerminal;
using tui::Location;
using tui::TextArea;
using tui_test::drive;
using tui_test::type;

TEST(TextArea, LocationsCountCodePointsAndReplaceRanges) {
  TextArea ta("ab\ncd");
  EXPECT_EQ(ta.cursor_location(), (Location{0, 0}));
  EXPECT_EQ(ta.document_end(), (Location{1, 2}));
  ta.set_cursor_location({5, 9});  // past the end counts as the end
  EXPECT_EQ(ta.cursor_location(), (Location{1, 2}));
  // A negative column clamps to 0 on the same row; it does not move back to the previous line.
  ta.set_cursor_location({0, -3});
  EXPECT_EQ(ta.cursor_location(), (Location{0, 0}));

  // set_text puts the cursor at the document end. Column 3 counts three code points, not the six
  // bytes they take.
  ta.set_text("\xc3\xa9\xe4\xb8\xad\r");  // é, 中 and a carriage return: three code points
  EXPECT_EQ(ta.cursor_location(), (Location{0, 3}));
  ta.set_cursor_location({0, 1});
  // Column 1 is the byte offset after the two-byte é. Inserting a line break there splits the
  // line, and the cursor ends after the inserted "y" at row 1, column 1.
  ta.insert("x\ny");
  EXPECT_EQ(ta.text(), "\xc3\xa9x\ny\xe4\xb8\xad\r");
  EXPECT_EQ(ta.cursor_location(), (Location{1, 1}));

  struct Case {
    std::string text;
    Location start, end;
    std::string replacement;
    std::string result;
    Location cursor;
  };
  // replace returns the cursor at the end of the inserted text. Case one removes columns 2 to 5
  // ("234") and puts in "X", so the cursor is 2 + 1 = 3. In case four both ends clamp to {0,10},
  // so "abc" is appended and the cursor is 13. In case six start comes after end, and the range is
  // still treated as {0,1}..{1,1}. The last case swaps the second wide character by code point
  // column, not by byte.
  const std::vector<Case> cases = {
      {"0123456789", {0, 2}, {0, 5}, "X", "01X56789", {0, 3}},
      {"0123456789", {0, 4}, {0, 4}, "ab", "0123ab456789", {0, 6}},
      {"0123456789", {0, 4}, {0, 7}, "", "0123789", {0, 4}},
      {"0123456789", {0, 12}, {0, 15}, "abc", "0123456789abc", {0, 13}},
      {"ab\ncd\nef", {0, 1}, {2, 1}, "-", "a-f", {0, 2}},
      {"ab\ncd", {1, 1}, {0, 1}, "12\n3", "a12\n3d", {1, 1}},
      {"\xe4\xb8\xad\xe6\x96\x87!", {0, 1}, {0, 2}, "\xc3\xa9", "\xe4\xb8\xad\xc3\xa9!", {0, 2}},
  };
  for (const auto& c : cases) {
    TextArea t(c.text);
    // The returned location, the text and the cursor are all checked, so replace must move the
    // cursor itself as well as report it.
    EXPECT_EQ(t.replace(c.replacement, c.start, c.end), c.cursor) << c.text;
    EXPECT_EQ(t.text(), c.result) << c.text;
    EXPECT_EQ(t.cursor_location(), c.cursor) << c.text;
  }
}

// An app with one empty TextArea named "box", so that box takes focus and every key typed reaches
// it.
class EditorApp : public tui::App {
 public:
  // Set in compose to the widget the returned vector hands over; it stays null until the app
  // composes.
  TextArea* box = nullptr;

 protected:
  std::vector<std::unique_ptr<tui::Widget>> compose() override {
    auto b = std::make_unique<TextArea>("", "box");
    box = b.get();
    std::vector<std::unique_ptr<tui::Widget>> out;
    out.push_back(std::move(b));
    return out;
  }
};

TEST(TextArea, EditingKeysMoveByGraphemes) {
  EditorApp app;
  drive(app, {20, 6}, [](EditorApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    EXPECT_TRUE(a->box->has_focus());  // the first widget that can focus
    // "e" + combining acute is one grapheme of two code points.
    co_await type(a, t,
                  "ae\xcc\x81"
                  "b");
    // "a", "e", the combining accent and "b" are four code points, so the cursor column is 4
    // although only three graphemes show.
    EXPECT_EQ(a->box->cursor_location(), (Location{0, 4}));
    // The first left arrow passes "b" and the second passes the whole e-plus-accent cluster, so
    // the cursor lands at column 1, just after "a".
    co_await type(a, t, "\x1b[D\x1b[D");
    EXPECT_EQ(a->box->cursor_location(), (Location{0, 1}));
    co_await type(a, t, "\x1b[3~");  // delete removes the whole cluster
    EXPECT_EQ(a->box->text(), "ab");
    co_await type(a, t, "\x1b[F\x7f\x7f\x7f");  // end, then backspace past the start
    EXPECT_EQ(a->box->text(), "");
    // "\r" inserts a line break. Up and Home then reach row 0, column 0, and Delete removes the
    // "o".
    co_await type(a, t, "one\rtwo\x1b[A\x1b[H\x1b[3~");
    EXPECT_EQ(a->box->text(), "ne\ntwo");
    co_await type(a, t, "\x1b[F\x1b[3~");  // delete at a line's end joins the next line
    EXPECT_EQ(a->box->text(), "netwo");
    // Tab: the focus behaviour lets the key go; indent inserts to the next stop.
    co_await type(a, t, "\t");
    EXPECT_EQ(a->box->text(), "netwo");
    a->box->set_tab_behavior(tui::TabBehavior::INDENT);
    a->box->set_cursor_location({0, 1});
    co_await type(a, t, "\t");
    // From column 1, indent pads to the next stop at column 4, so three spaces go in.
    EXPECT_EQ(a->box->text(), "n   etwo");
    EXPECT_EQ(tui::tab_behavior_from_string("indent"), tui::TabBehavior::INDENT);
    EXPECT_THROW(tui::tab_behavior_from_string("tabs"), std::invalid_argument);
  });
}

TEST(TextArea, SoftWrapAtSpacesAndVerticalMovesOverWrappedRows) {
  EditorApp app;
  drive(app, {11, 6}, [](EditorApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    // Ten columns of text (one is kept for the cursor).
    a->box->set_text("alpha beta gamma");
    co_await a->wait_idle();
    // The break falls after the space, so "alpha beta " fills row 0, "gamma" starts row 1, and the
    // box grows to two rows.
    EXPECT_EQ(t->screen_row(0), "alpha beta ");
    EXPECT_EQ(t->screen_row(1), "gamma      ");
    EXPECT_EQ(a->box->region().height, 2);
    // The terminal cursor is at x 5, y 1, just after "gamma", which is document column 16 minus
    // the 11 columns on the first row.
    EXPECT_EQ(t->cursor(), std::make_optional(std::make_pair(5, 1)));
    // Up keeps display column 5, which on the first row is document column 5. Down returns to the
    // end at 16.
    co_await type(a, t, "\x1b[A");
    EXPECT_EQ(a->box->cursor_location(), (Location{0, 5}));
    co_await type(a, t, "\x1b[B");
    EXPECT_EQ(a->box->cursor_location(), (Location{0, 16}));
    // A word longer than the row is cut between graphemes; wide ones never split.
    a->box->set_text("\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad");
    co_await a->wait_idle();
    EXPECT_EQ(t->screen_row(0), "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad ");
    EXPECT_EQ(t->screen_row(1),
              "\xe4\xb8\xad"
              "         ");
  });
}

// Shows what the protected layout answers, for comparing two boxes.
class ProbedArea : public TextArea {
 public:
  using TextArea::content_height;
  using TextArea::cursor;
  using TextArea::TextArea;
};

// An app with two probed boxes stacked in one tall terminal, so both draw fully and their screen
// rows can be compared.
class TwinApp : public tui::App {
 public:
  ProbedArea* edited = nullptr;  // kept laid out across edits
  ProbedArea* fresh = nullptr;   // given the whole text anew each time

 protected:
  std::vector<std::unique_ptr<tui::Widget>> compose() override {
    auto a = std::make_unique<ProbedArea>("", "edited");
    auto b = std::make_unique<ProbedArea>("", "fresh");
    edited = a.get();
    fresh = b.get();
    std::vector<std::unique_ptr<tui::Widget>> out;
    out.push_back(std::move(a));
    out.push_back(std::move(b));
    return out;
  }
};

// Every step applies an edit to one box, copies the text and cursor into the other, and requires
// identical height, cursor and drawn rows.
TEST(TextArea, EditedLayoutMatchesALayoutFromScratch) {
  TwinApp app;
  drive(app, {12, 120}, [](TwinApp* a, HeadlessTerminal* t) -> aio::Task<void> {
    // Spaces, a tab, wide characters, a combining accent, a flag and line breaks.
    const std::vector<std::string> pieces = {"a",
                                             "bc",
                                             " ",
                                             "  ",
                                             "\t",
                                             "word",
                                             "\xe4\xb8\xad",
                                             "\xcc\x81",
                                             "e\xcc\x81",
                                             "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7",
                                             "\n",
                                             "long-unbroken-word"};
    // A fixed seed makes the 400 steps the same on every run, so a failing step can be replayed.
    std::mt19937 rng(16);
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    a->edited->set_text("start of the text");
    for (int step = 0; step < 400; ++step) {
      ProbedArea& box = *a->edited;
      // Every 50th step changes the width to between 5 and 24 columns and keeps the height at 120.
      // This exercises re-wrapping of an existing layout.
      if (step % 50 == 49) {
        t->resize({5 + pick(20), 120});
      }
      Location end = box.document_end();
      // The column is drawn from 0 to 11 whatever the line length, so many edits rely on
      // past-the-end locations clamping.
      Location from{pick(end.row + 1), pick(12)};
      int action = pick(10);
      // Once the text passes 150 bytes, each step deletes, which keeps the layouts small and the
      // run quick.
      if (box.text().size() > 150) {
        action = 9;
      }
      // Actions 0 to 5 insert a piece, 6 to 7 feed one editing key, and 8 to 9 delete a range
      // whose end may lie one row lower or before the start.
      if (action < 6) {
        box.set_cursor_location(from);
        box.insert(pieces[static_cast<std::size_t>(pick(static_cast<int>(pieces.size())))]);
      } else if (action < 8) {
        box.set_cursor_location(from);
        const char* keys[] = {"\x7f", "\x1b[3~", "\r", "\x1b[A", "\x1b[B", "\x1b[D", "\x1b[C"};
        t->feed(keys[pick(7)]);
      } else {
        box.delete_range(from, Location{from.row + pick(2), pick(12)});
      }
      co_await a->wait_idle();
      // The fresh box is rebuilt from the whole text and cursor, giving the reference layout.
      a->fresh->set_text(box.text());
      a->fresh->set_cursor_location(box.cursor_location());
      co_await a->wait_idle();
      int width = box.content_region().width;
      // Both heights are asked for at the edited box's width. The loop then compares as many
      // screen rows as the edited box is tall, each against the row at the same offset in the
      // fresh box.
      bool same = box.content_height(width) == a->fresh->content_height(width) && box.cursor() == a->fresh->cursor();
      for (int r = 0; r < box.region().height; ++r) {
        same = same && t->screen_row(box.region().y + r) == t->screen_row(a->fresh->region().y + r);
      }
      EXPECT_TRUE(same) << "step " << step << " width " << width << ": " << box.text();
      // Stopping at the first mismatch keeps the failure output to one step and its text.
      if (!same) {
        co_return;
      }
    }
  });
}

}  // namespace
