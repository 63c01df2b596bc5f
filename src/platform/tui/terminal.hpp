#pragma once

// The terminal an application runs on: the real one behind /dev/tty, or a
// headless one for tests (size given, bytes fed in, screen read back).

#include <memory>
#include <string>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace tui {

struct Size {
  int width = 80;
  int height = 24;
  bool operator==(const Size&) const = default;
};

// Something the terminal reports besides input bytes.
struct Notice {
  enum class Kind { RESIZE, TERMINATE };
  Kind kind = Kind::RESIZE;
  Size size;       // RESIZE: the new size
  int signal = 0;  // TERMINATE: the signal that asks the program to end
};

class Terminal {
 public:
  virtual ~Terminal() = default;

  // Takes the terminal over (raw mode, alternate screen, paste and focus
  // reports, a keyboard protocol query); stop() gives it back as it was.
  // stop() is idempotent and also runs from the destructor.
  virtual void start() = 0;
  virtual void stop() = 0;

  virtual Size size() const = 0;
  virtual bool truecolor() const = 0;

  // The next bytes of input; empty when the input has ended.
  virtual aio::Task<std::string> read() = 0;
  // The next resize or termination request.
  virtual aio::Task<Notice> next_notice() = 0;
  // Writes `bytes`; the caller keeps at most one write in flight.
  virtual aio::Task<void> write(std::string bytes) = 0;

  // Keyboard protocols, switched on once the terminal has answered the query
  // sent by start(); stop() switches them off again.
  virtual void enable_kitty_keyboard() = 0;
  virtual void enable_modify_other_keys() = 0;
};

// Bytes that start() and stop() send (the keyboard ones only when enabled).
inline constexpr std::string_view ENTER_SEQUENCE =
    "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[?1036h\x1b[?2004h\x1b[?1004h\x1b[?u\x1b[c";
inline constexpr std::string_view KITTY_PUSH = "\x1b[>1u";
inline constexpr std::string_view KITTY_POP = "\x1b[<u";
inline constexpr std::string_view MOK_ON = "\x1b[>4;1m";
inline constexpr std::string_view MOK_OFF = "\x1b[>4;0m";
inline constexpr std::string_view LEAVE_SEQUENCE =
    "\x1b[?1036l\x1b[?1004l\x1b[?2004l\x1b[?7h\x1b[0m\x1b[?25h\x1b[?1049l";

// The controlling terminal. Input is read on the loop through its own file
// description (the shell's stdin is left blocking), output goes through a
// second one. Raw mode and every mode switched on are undone on stop(), on
// destruction, at exit(), on std::terminate and on fatal signals; SIGTERM,
// SIGHUP and SIGINT arrive as TERMINATE notices, SIGWINCH as RESIZE.
class TtyTerminal : public Terminal {
 public:
  // Opens /dev/tty; throws std::system_error when there is no terminal.
  TtyTerminal();
  ~TtyTerminal() override;

  void start() override;
  void stop() override;
  Size size() const override;
  bool truecolor() const override;
  aio::Task<std::string> read() override;
  aio::Task<Notice> next_notice() override;
  aio::Task<void> write(std::string bytes) override;
  void enable_kitty_keyboard() override;
  void enable_modify_other_keys() override;

 private:
  struct Io;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool started_ = false;
  std::unique_ptr<Io> io_;
};

// A terminal with no device behind it. Output is kept and interpreted into a
// screen of text rows.
class HeadlessTerminal : public Terminal {
 public:
  explicit HeadlessTerminal(Size size = {}, bool truecolor = true);
  ~HeadlessTerminal() override;

  void start() override;
  void stop() override;
  Size size() const override { return size_; }
  bool truecolor() const override { return truecolor_; }
  aio::Task<std::string> read() override;
  aio::Task<Notice> next_notice() override;
  aio::Task<void> write(std::string bytes) override;
  void enable_kitty_keyboard() override { kitty_ = true; }
  void enable_modify_other_keys() override { modify_other_keys_ = true; }

  // Test side, loop thread only.
  void feed(std::string bytes);     // input as if typed
  void close_input();               // the input ends
  void resize(Size size);           // as SIGWINCH would
  void terminate(int signal = 15);  // as SIGTERM would

  bool started() const { return started_; }
  bool stopped() const { return stopped_; }
  bool kitty_enabled() const { return kitty_; }
  bool modify_other_keys_enabled() const { return modify_other_keys_; }
  const std::string& output() const { return output_; }
  // The screen as the output drew it: one string per row, continuation cells
  // left out, trailing blanks kept.
  std::vector<std::string> screen() const;
  std::string screen_row(int y) const;
  // Where the cursor was left, when it is shown.
  std::optional<std::pair<int, int>> cursor() const;

 private:
  struct Emulator;
  Size size_;
  bool truecolor_;
  bool started_ = false;
  bool stopped_ = false;
  bool kitty_ = false;
  bool modify_other_keys_ = false;
  std::string output_;
  aio::Queue<std::string> input_;
  aio::Queue<Notice> notices_;
  std::unique_ptr<Emulator> emu_;
};

}  // namespace tui

QUARVO_EXPORT_END
