/*
 * Drives either the real controlling terminal or an in-memory one behind the same Terminal
 * interface. TtyTerminal opens /dev/tty twice; start() switches it to raw mode, writes the enter
 * sequence, then hands duplicated descriptors and a signal set to asio for reads, writes and
 * notices. stop() destroys those and restores the saved settings. So that a crash cannot leave the
 * terminal raw, the saved termios and the enabled keyboard modes live in a global that an atexit
 * hook, a terminate handler and fatal-signal handlers read to undo everything once.
 * HeadlessTerminal records all output, replays it through a small emulator into a text grid, and
 * serves input and notices from queues that a test fills.
 */
#include "platform/tui/terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>

#include "platform/aio/asio.hpp"

#include "platform/richtext/width.hpp"

namespace tui {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// Last-resort restore: state kept where a signal handler may reach it, and a
// restore made only of async-signal-safe calls.

namespace {

// These fields are read from signal handlers, hence the sig_atomic_t flags. active makes the
// restore run at most once per start.
struct Emergency {
  volatile std::sig_atomic_t active = 0;
  volatile std::sig_atomic_t kitty = 0;
  volatile std::sig_atomic_t mok = 0;
  int fd = -1;
  termios saved{};
};

Emergency g_emergency;
constexpr int FATAL_SIGNALS[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// Holds the dispositions that were in place before install, indexed like FATAL_SIGNALS, so each
// can be put back.
struct sigaction g_previous[sizeof(FATAL_SIGNALS) / sizeof(int)];
std::terminate_handler g_previous_terminate = nullptr;

// Uses plain write(2) so it can run inside a signal handler. It loops over partial writes, retries
// after EINTR and gives up silently on any other error.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Clearing active first makes later calls do nothing, such as the atexit hook after a signal has
// already restored the terminal.
void restore_now() noexcept {
  if (!g_emergency.active) {
    return;
  }
  g_emergency.active = 0;
  int fd = g_emergency.fd;
  // The asio descriptors are duplicates of this one and share its file description, whose
  // O_NONBLOCK asio may have set. Without clearing it, the writes below could fail with EAGAIN and
  // be dropped.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1 && (flags & O_NONBLOCK)) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  // The keyboard modes are undone before the leave sequence, and only the ones that enable_*
  // turned on.
  if (g_emergency.kitty) {
    write_all(fd, KITTY_POP);
  }
  if (g_emergency.mok) {
    write_all(fd, MOK_OFF);
  }
  write_all(fd, LEAVE_SEQUENCE);
  ::tcsetattr(fd, TCSANOW, &g_emergency.saved);
}

void on_fatal_signal(int sig) {
  restore_now();
  for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
    if (FATAL_SIGNALS[i] == sig) {
      ::sigaction(sig, &g_previous[i], nullptr);
    }
  }
  // A fault recurs when the handler returns; an abort has to be raised again.
  if (sig == SIGABRT) {
    ::raise(sig);
  }
}

// Restores the terminal, chains to the previously installed handler, and aborts in case that
// handler returns.
void on_terminate() {
  restore_now();
  if (g_previous_terminate != nullptr) {
    g_previous_terminate();
  }
  std::abort();
}

// atexit cannot be undone, so the hook is registered only on the first call. Between sessions it
// does nothing because active is 0. The terminate and signal handlers, by contrast, are installed
// again on every start.
void install_last_resort() {
  static bool once = false;
  if (!once) {
    once = true;
    std::atexit(restore_now);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
    struct sigaction sa{};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(FATAL_SIGNALS[i], &sa, &g_previous[i]);
  }
}

// Puts back the saved dispositions and terminate handler, so a stopped terminal leaves none of its
// handlers installed.
void remove_last_resort() {
  for (std::size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
    ::sigaction(FATAL_SIGNALS[i], &g_previous[i], nullptr);
  }
  std::set_terminate(g_previous_terminate);
  g_previous_terminate = nullptr;
}

// Each call opens a separate file description, so flags set on the input one do not affect the
// output one. O_NOCTTY keeps the open from acquiring a controlling terminal.
int open_tty() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot open /dev/tty");
  }
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// TtyTerminal

struct TtyTerminal::Io {
  // Each stream_descriptor takes ownership of its duplicate and closes it when Io is destroyed.
  // SIGINT is added separately because the signal_set constructor takes at most three signals.
  Io(asio::any_io_executor ex, int in_fd, int out_fd)
      : in(ex, in_fd), out(ex, out_fd), signals(ex, SIGWINCH, SIGTERM, SIGHUP) {
    signals.add(SIGINT);
  }
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  asio::signal_set signals;
};

// If the second open throws, the first descriptor is closed before rethrowing.
TtyTerminal::TtyTerminal() {
  in_fd_ = open_tty();
  try {
    out_fd_ = open_tty();
  } catch (...) {
    ::close(in_fd_);
    throw;
  }
}

// stop() runs first, so the terminal is restored before the descriptors it writes to are closed.
TtyTerminal::~TtyTerminal() {
  stop();
  if (in_fd_ >= 0) {
    ::close(in_fd_);
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
  }
}

// The emergency state and handlers are set before raw mode goes on, so a crash at any later point
// restores the saved settings.
void TtyTerminal::start() {
  if (started_) {
    return;
  }
  termios saved{};
  if (::tcgetattr(out_fd_, &saved) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read the terminal's settings");
  }
  g_emergency.fd = out_fd_;
  g_emergency.saved = saved;
  g_emergency.kitty = 0;
  g_emergency.mok = 0;
  termios raw = saved;
  ::cfmakeraw(&raw);  // no ICRNL (Enter and Ctrl+J differ), no IXON, no ISIG
  // A read returns as soon as one byte is available, with no inter-byte timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  install_last_resort();
  g_emergency.active = 1;
  // active is already 1 here, so restore_now runs and resets it before the handlers are removed.
  if (::tcsetattr(out_fd_, TCSANOW, &raw) != 0) {
    int err = errno;
    restore_now();
    remove_last_resort();
    throw std::system_error(err, std::generic_category(), "cannot switch the terminal to raw mode");
  }
  write_all(out_fd_, ENTER_SEQUENCE);
  // The descriptors given to asio are duplicates, so that asio may close
  // (and make non-blocking) them while the restore keeps its own.
  int in_dup = ::fcntl(in_fd_, F_DUPFD_CLOEXEC, 0);
  int out_dup = ::fcntl(out_fd_, F_DUPFD_CLOEXEC, 0);
  // Io is bound to the executor of the loop that is current when start() runs.
  io_ = std::make_unique<Io>(aio::Loop::current().executor(), in_dup, out_dup);
  started_ = true;
}

// started_ is cleared first, so a second stop, for example from the destructor, returns at once.
// io_ is reset before restore_now, so asio has released its descriptors before the restore clears
// O_NONBLOCK.
void TtyTerminal::stop() {
  if (!started_) {
    return;
  }
  started_ = false;
  io_.reset();  // closes the duplicates, cancels pending reads, default signal dispositions
  restore_now();
  remove_last_resort();
}

// A failed ioctl or a zero dimension yields the default Size.
Size TtyTerminal::size() const {
  winsize ws{};
  if (::ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    return Size{ws.ws_col, ws.ws_row};
  }
  return Size{};
}

// Only the exact COLORTERM values truecolor and 24bit count.
bool TtyTerminal::truecolor() const {
  const char* ct = std::getenv("COLORTERM");
  return ct != nullptr && (std::strcmp(ct, "truecolor") == 0 || std::strcmp(ct, "24bit") == 0);
}

// Before start() this reports end of input at once. Cancellation (operation_aborted) is thrown
// rather than returned as an empty string, so callers can tell it apart from end of input.
aio::Task<std::string> TtyTerminal::read() {
  if (!io_) {
    co_return std::string();
  }
  // At most 4096 bytes come back per call, and the buffer is trimmed to what arrived.
  std::string buf(4096, '\0');
  boost::system::error_code ec;
  std::size_t n = co_await io_->in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) {
    throw boost::system::system_error(ec);
  }
  if (ec) {
    co_return std::string();  // end of input, or the terminal hung up
  }
  buf.resize(n);
  co_return buf;
}

// Without Io this is a TERMINATE carrying SIGHUP. SIGWINCH becomes RESIZE with the size read at
// that moment; SIGTERM, SIGHUP and SIGINT become TERMINATE carrying the signal.
aio::Task<Notice> TtyTerminal::next_notice() {
  if (!io_) {
    co_return Notice{Notice::Kind::TERMINATE, size(), SIGHUP};
  }
  int sig = co_await io_->signals.async_wait(asio::use_awaitable);
  if (sig == SIGWINCH) {
    co_return Notice{Notice::Kind::RESIZE, size(), 0};
  }
  co_return Notice{Notice::Kind::TERMINATE, size(), sig};
}

// bytes lives in the coroutine frame, so the buffer stays valid until async_write has sent all of
// it.
aio::Task<void> TtyTerminal::write(std::string bytes) {
  if (!io_ || bytes.empty()) {
    co_return;
  }
  co_await asio::async_write(io_->out, asio::buffer(bytes), asio::use_awaitable);
}

// Sends the push at most once per start. The flag also tells the emergency restore to pop it;
// start() resets the flag.
void TtyTerminal::enable_kitty_keyboard() {
  if (started_ && !g_emergency.kitty) {
    g_emergency.kitty = 1;
    write_all(out_fd_, KITTY_PUSH);
  }
}

void TtyTerminal::enable_modify_other_keys() {
  if (started_ && !g_emergency.mok) {
    g_emergency.mok = 1;
    write_all(out_fd_, MOK_ON);
  }
}

// ---------------------------------------------------------------------------
// HeadlessTerminal and the small emulator behind its screen.

struct HeadlessTerminal::Emulator {
  int width;
  int height;
  std::vector<std::vector<std::string>> cells;  // "" marks a continuation cell
  int cx = 0;
  int cy = 0;
  bool cursor_visible = true;
  std::string pending;  // an escape sequence cut by the end of a write

  Emulator(int w, int h) : width(w), height(h) { clear(); }

  void clear() { cells.assign(height, std::vector<std::string>(width, " ")); }

  // Keeps the overlapping top-left part of the grid and pulls the cursor back inside the new size.
  void resize(int w, int h) {
    std::vector<std::vector<std::string>> next(h, std::vector<std::string>(w, " "));
    for (int y = 0; y < std::min(h, height); ++y) {
      for (int x = 0; x < std::min(w, width); ++x) {
        next[y][x] = cells[y][x];
      }
    }
    width = w;
    height = h;
    cells = std::move(next);
    cx = std::min(cx, w - 1);
    cy = std::min(cy, h - 1);
  }

  // Width is at least 1, so every printable cluster moves the cursor. A wide cluster in the last
  // column is written without a continuation cell.
  void put(std::string_view g) {
    int w = std::max(1, richtext::grapheme_width(g));
    if (cx >= width) {
      cx = width - 1;
    }
    if (cy < 0 || cy >= height || cx < 0) {
      return;
    }
    cells[cy][cx] = std::string(g);
    if (w == 2 && cx + 1 < width) {
      cells[cy][cx + 1] = "";
    }
    cx = std::min(cx + w, width - 1);  // no autowrap: the last column holds the cursor
  }

  // Parameters are split on ';' and read with atoi, so an empty one is 0. For example, ESC[3;7H
  // gives {3,7} and moves to row 2, column 6 (0-based), while ESC[H gives {0} and moves home.
  // Among private modes, 25 sets cursor visibility from the final h or l and 1049 only clears the
  // grid.
  void csi(std::string_view params, char final) {
    bool priv = !params.empty() && params[0] == '?';
    std::string_view p = priv ? params.substr(1) : params;
    std::vector<int> nums;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= p.size(); ++i) {
      if (i == p.size() || p[i] == ';') {
        nums.push_back(std::atoi(std::string(p.substr(start, i - start)).c_str()));
        start = i + 1;
      }
    }
    if (priv) {
      if (!nums.empty() && nums[0] == 25) {
        cursor_visible = final == 'h';
      } else if (!nums.empty() && nums[0] == 1049) {
        clear();
      }
      return;
    }
    switch (final) {
      case 'H': {
        int row = nums.empty() || nums[0] == 0 ? 1 : nums[0];
        int col = nums.size() < 2 || nums[1] == 0 ? 1 : nums[1];
        cy = std::clamp(row - 1, 0, height - 1);
        cx = std::clamp(col - 1, 0, width - 1);
        break;
      }
      case 'J':
        if (!nums.empty() && nums[0] == 2) {
          clear();
        }
        break;
      default:
        break;  // SGR and the rest change no text
    }
  }

  // A sequence cut by the end of the data is kept in pending and completed by the next call. A CSI
  // runs to the first byte in 0x40–0x7E, an OSC runs to BEL or ESC backslash, and any other escape
  // skips just its next byte.
  void feed(std::string_view bytes) {
    std::string data = pending + std::string(bytes);
    pending.clear();
    std::size_t i = 0;
    while (i < data.size()) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      if (c == 0x1b) {
        if (i + 1 >= data.size()) {
          pending = data.substr(i);
          return;
        }
        char n = data[i + 1];
        if (n == '[') {
          std::size_t j = i + 2;
          while (j < data.size() && !(data[j] >= 0x40 && data[j] <= 0x7E)) {
            ++j;
          }
          if (j >= data.size()) {
            pending = data.substr(i);
            return;
          }
          csi(std::string_view(data).substr(i + 2, j - i - 2), data[j]);
          i = j + 1;
        } else if (n == ']') {
          std::size_t j = i + 2;
          bool done = false;
          while (j < data.size()) {
            if (data[j] == '\x07') {
              j += 1;
              done = true;
              break;
            }
            if (data[j] == '\x1b' && j + 1 < data.size() && data[j + 1] == '\\') {
              j += 2;
              done = true;
              break;
            }
            ++j;
          }
          if (!done) {
            pending = data.substr(i);
            return;
          }
          i = j;
        } else {
          i += 2;
        }
        continue;
      }
      // CR and LF move the cursor only. Other C0 controls and DEL are dropped.
      if (c == '\r') {
        cx = 0;
        ++i;
        continue;
      }
      if (c == '\n') {
        cy = std::min(cy + 1, height - 1);
        ++i;
        continue;
      }
      if (c < 0x20 || c == 0x7F) {
        ++i;
        continue;
      }
      // The run of printable bytes up to the next control or ESC is split into graphemes as a
      // whole, so multi-byte UTF-8 and combining marks stay with their base.
      std::size_t j = i;
      while (j < data.size() && static_cast<unsigned char>(data[j]) >= 0x20 && data[j] != 0x7F && data[j] != 0x1b) {
        ++j;
      }
      for (auto g : richtext::graphemes(std::string_view(data).substr(i, j - i))) {
        put(g);
      }
      i = j;
    }
  }
};

HeadlessTerminal::HeadlessTerminal(Size size, bool truecolor)
    : size_(size), truecolor_(truecolor), emu_(std::make_unique<Emulator>(size.width, size.height)) {}

HeadlessTerminal::~HeadlessTerminal() = default;

// Both the recorded output and the emulated screen receive the enter sequence, which clears the
// grid through mode 1049.
void HeadlessTerminal::start() {
  started_ = true;
  output_ += ENTER_SEQUENCE;
  emu_->feed(ENTER_SEQUENCE);
}

// Runs at most once and only after start(). The keyboard modes are switched off before the leave
// sequence, as in the TTY restore.
void HeadlessTerminal::stop() {
  if (!started_ || stopped_) {
    return;
  }
  stopped_ = true;
  std::string leave;
  if (kitty_) {
    leave += KITTY_POP;
  }
  if (modify_other_keys_) {
    leave += MOK_OFF;
  }
  leave += LEAVE_SEQUENCE;
  output_ += leave;
  emu_->feed(leave);
}

// Completes when the test calls feed() or close_input().
aio::Task<std::string> HeadlessTerminal::read() { return input_.get(); }

aio::Task<Notice> HeadlessTerminal::next_notice() { return notices_.get(); }

aio::Task<void> HeadlessTerminal::write(std::string bytes) {
  output_ += bytes;
  emu_->feed(bytes);
  co_return;
}

void HeadlessTerminal::feed(std::string bytes) { input_.try_put(std::move(bytes)); }

// An empty string is what read() returns at end of input.
void HeadlessTerminal::close_input() { input_.try_put(std::string()); }

// The grid and the size change at once, while the RESIZE notice waits in the queue until
// next_notice() takes it.
void HeadlessTerminal::resize(Size size) {
  size_ = size;
  emu_->resize(size.width, size.height);
  notices_.try_put(Notice{Notice::Kind::RESIZE, size, 0});
}

void HeadlessTerminal::terminate(int signal) { notices_.try_put(Notice{Notice::Kind::TERMINATE, size_, signal}); }

// at() throws std::out_of_range for a row outside the grid.
std::string HeadlessTerminal::screen_row(int y) const {
  std::string s;
  for (const auto& cell : emu_->cells.at(static_cast<std::size_t>(y))) {
    s += cell;
  }
  return s;
}

std::vector<std::string> HeadlessTerminal::screen() const {
  std::vector<std::string> rows;
  for (int y = 0; y < emu_->height; ++y) {
    rows.push_back(screen_row(y));
  }
  return rows;
}

// The pair is (column, row), both 0-based.
std::optional<std::pair<int, int>> HeadlessTerminal::cursor() const {
  if (!emu_->cursor_visible) {
    return std::nullopt;
  }
  return std::make_pair(emu_->cx, emu_->cy);
}

}  // namespace tui
