// The hand-back to command input, background tasks and the HTTP text download.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"
#include "support/recording_window.hpp"

namespace {

using namespace std::chrono_literals;

// Answers one HTTP request on 127.0.0.1 with `response`, bytes as given.
class OneShotServer {
 public:
  // The address is value-initialised, so its port is 0 and bind lets the kernel pick a free
  // loopback port, which getsockname then reads back into port_. The server thread is started only
  // after port_ is known, so url() is usable as soon as the constructor returns.
  explicit OneShotServer(std::string response) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread accepts exactly one connection and reads until the blank line that ends the
    // request headers, or until the peer closes. It then writes the canned bytes, or, for an empty
    // response, holds the connection open for 1.5 s without writing.
    thread_ = std::thread([this, response = std::move(response)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      if (!response.empty()) {
        (void)::write(c, response.data(), response.size());
        ::close(c);
      } else {
        std::this_thread::sleep_for(1500ms);  // never answers in time
        ::close(c);
      }
    });
  }
  // Shutting down the listening socket makes a pending accept fail, so the thread returns and join
  // does not hang in a test that never connects.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/README.md"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each call drives the download on a fresh one-thread loop and blocks until the task has finished.
std::optional<std::string> get_text(const std::string& url, double timeout_seconds) {
  aio::Loop loop(1);
  return aio::run(loop, quarvo::detail::http_get_text(url, timeout_seconds));
}

TEST(HttpGetText, ReturnsTheBodyOfASuccessAndNoneOtherwise) {
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 13\r\nConnection: close\r\n\r\n# Title\n\ntext");
    EXPECT_EQ(get_text(server.url(), 5), std::optional<std::string>("# Title\n\ntext"));
  }
  {
    OneShotServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\nConnection: close\r\n\r\nno!");
    EXPECT_EQ(get_text(server.url(), 5), std::nullopt);
  }
  {
    // The server holds the connection for 1.5 s without answering. The 0.3 s timeout must give up
    // first, and the 1200 ms bound shows the client's timeout, not the server closing, ended the
    // wait.
    OneShotServer server("");  // accepts, never answers
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get_text(server.url(), 0.3), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  }
  // A non-HTTP scheme yields nullopt, just as a refused connection to loopback port 1 does.
  EXPECT_EQ(get_text("file:///etc/passwd", 1), std::nullopt);
  EXPECT_EQ(get_text("http://127.0.0.1:1/", 1), std::nullopt);
}

// While a RecordingWindow exists, receive_command both sets COMMAND mode and asks the window for
// command input once. After the window is destroyed the context is expected to have no tui, so the
// second call covers the path where only the mode changes.
TEST(ReceiveCommand, SetsCommandModeAndHandsTheInputBackToTheWindow) {
  quarvo::detail::reset_state_for_tests();
  auto ctx = std::make_shared<quarvo::LiveContext>();
  quarvo::init_state(ctx);
  {
    quarvo::test_support::RecordingWindow window(*ctx);
    quarvo::get_workflow_state().input_mode = quarvo::InputMode::PICKER;
    quarvo::receive_command();
    EXPECT_EQ(quarvo::get_workflow_state().input_mode, quarvo::InputMode::COMMAND);
    EXPECT_EQ(window.input_calls, std::vector<std::string>{"command input"});
  }
  EXPECT_EQ(ctx->tui, nullptr);
  quarvo::get_workflow_state().input_mode = quarvo::InputMode::PICKER;
  quarvo::receive_command();  // no window: the mode alone
  EXPECT_EQ(quarvo::get_workflow_state().input_mode, quarvo::InputMode::COMMAND);
  // The reset is repeated at the end so this test's global state does not reach later tests.
  quarvo::detail::reset_state_for_tests();
}

TEST(BackgroundTask, StartsANamedTaskOnTheRunningLoop) {
  aio::Loop loop(1);
  int result = aio::run(loop, []() -> aio::Task<int> {
    auto named = quarvo::background_task([]() -> aio::Task<int> { co_return 7; }(), "worker");
    auto unnamed = quarvo::background_task([]() -> aio::Task<void> { co_return; }());
    EXPECT_EQ(named.name(), "worker");
    // done() is false right after the start, which shows background_task schedules the task and
    // does not run it to completion before returning.
    EXPECT_FALSE(named.done());
    co_await unnamed.join();
    co_return co_await named.join();
  }());
  EXPECT_EQ(result, 7);
}

}  // namespace
