// The tool-call executor and its repeat guard, with real tools (asynchronous
// and blocking), a recording window for the spinner text and the root
// logger's records.

#include "quarvo/ai/capability_dispatcher.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/exceptions.hpp"
#include "quarvo/session_fixture.hpp"
#include "support/recording_window.hpp"

namespace quarvo::ai {
namespace {

using aio::run;

using nlohmann::ordered_json;
using tools::Tool;

// Reads this task's repeat record and gives its count, or -1 when the task has no record.
int current_count() {
  auto record = detail::TOOL_REPEAT_STATE.get();
  return record ? record->count : -1;
}

// The start of the text returned in place of a refused call's output; the call description follows
// it.
const std::string BLOCKED = "BLOCKED: Tool calls that are identical to the previous call are not allowed: ";

// Counts its runs and answers with `reply` (the arguments when null).
struct Counter {
  std::atomic<int> runs{0};
  ordered_json reply;
};

// Counts the run first, then answers with the set reply or echoes the arguments, so a test can
// tell whether the tool really ran.
aio::Task<ordered_json> counting_body(std::shared_ptr<Counter> counter, ordered_json args) {
  counter->runs += 1;
  co_return counter->reply.is_null() ? args : counter->reply;
}

// A Tool with only the asynchronous function set and the blocking slot empty.
Tool async_tool(std::string name, std::shared_ptr<Counter> counter) {
  return Tool{std::move(name), [counter](ordered_json args) { return counting_body(counter, std::move(args)); }, {}};
}

// A Tool with only the blocking function set, in the third slot.
Tool blocking_tool(std::string name, std::shared_ptr<Counter> counter) {
  return Tool{std::move(name), {}, [counter](ordered_json args) -> ordered_json {
                counter->runs += 1;
                return counter->reply.is_null() ? args : counter->reply;
              }};
}

class Dispatcher : public test_support::SessionTest {};

// ---------------------------------------------------------------------------
// Repeat guard

struct Call {
  std::string tool;
  ordered_json args;
};

// "ran", "blocked" or "raised" for each call, then the final count.
aio::Task<std::vector<std::string>> play(std::vector<Call> calls) {
  // One Tool per name, all sharing one counter, so any rise in runs shows that the dispatched tool
  // ran.
  std::map<std::string, Tool> tools;
  auto counter = std::make_shared<Counter>();
  counter->reply = "ok";
  // A fresh session per sequence keeps the cases from sharing a repeat record.
  start_tool_call_session();
  std::vector<std::string> outcomes;
  for (const auto& call : calls) {
    if (!tools.contains(call.tool)) {
      tools.emplace(call.tool, async_tool(call.tool, counter));
    }
    // If runs grew, the call ran. If runs did not grow and no exception came, the returned text
    // must be the refusal.
    int before = counter->runs;
    try {
      ordered_json out = co_await capability_dispatcher(tools.at(call.tool), call.args);
      if (counter->runs > before) {
        outcomes.push_back("ran");
      } else {
        EXPECT_TRUE(out.get<std::string>().starts_with(BLOCKED)) << out;
        outcomes.push_back("blocked");
      }
    } catch (const QuarvoToolCallRepeatError&) {
      EXPECT_EQ(counter->runs, before);
      outcomes.push_back("raised");
    }
  }
  outcomes.push_back(std::to_string(current_count()));
  co_return outcomes;
}

// Rules checked here. An identical call after the first is refused and the count grows, and the
// fourth one raises. A call with different arguments or to a different tool runs and resets the
// count to 1. The loader is never refused and replaces the previous record. Reordered keys still
// count as identical.
TEST_F(Dispatcher, RepeatSequencesRefuseThenRaiseAndOtherCallsReset) {
  const Call A{"open_document", {{"filepath", "a.py"}}};
  const Call A_reordered{"open_document", ordered_json::parse(R"({"filepath":"a.py"})")};
  const Call B{"open_document", {{"filepath", "b.py"}}};
  const Call A_other_tool{"remove_document", {{"filepath", "a.py"}}};
  const Call loader{"enable_server_capability", {{"server_name", "s"}, {"tool_name", "t"}}};
  struct Case {
    std::string name;
    std::vector<Call> calls;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one", {A}, {"ran", "1"}},
      {"two", {A, A}, {"ran", "blocked", "2"}},
      {"three", {A, A, A}, {"ran", "blocked", "blocked", "3"}},
      {"four", {A, A, A, A}, {"ran", "blocked", "blocked", "raised", "4"}},
      {"other args reset", {A, A, B}, {"ran", "blocked", "ran", "1"}},
      {"back to A", {A, A, B, A}, {"ran", "blocked", "ran", "ran", "1"}},
      {"A A B A A", {A, A, B, A, A}, {"ran", "blocked", "ran", "ran", "blocked", "2"}},
      {"loader replaces previous", {A, loader, A}, {"ran", "ran", "ran", "1"}},
      {"loader never refused", {loader, loader, loader, loader, loader}, {"ran", "ran", "ran", "ran", "ran", "1"}},
      {"key order does not matter", {A, A_reordered}, {"ran", "blocked", "2"}},
      {"same args other tool", {A, A_other_tool}, {"ran", "ran", "1"}},
  };
  for (const auto& c : cases) {
    // Names the case in any failure from the loop body.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(play(c.calls)), c.expected);
  }
}

aio::Task<std::vector<std::string>> four_identical_calls(std::shared_ptr<Counter> counter) {
  Tool tool = async_tool("terminal_restricted", counter);
  ordered_json args = {{"command", "ls"}, {"rationale", "look"}};
  start_tool_call_session();
  std::vector<std::string> out;
  // The first call runs and the next two are refused; each output is dumped as JSON.
  for (int i = 0; i < 3; ++i) {
    out.push_back((co_await capability_dispatcher(tool, args)).dump());
  }
  // The fourth identical call raises QuarvoToolCallRepeatError instead of returning a refusal.
  try {
    co_await capability_dispatcher(tool, args);
    out.push_back("no raise");
  } catch (const QuarvoToolCallRepeatError& e) {
    out.push_back(e.what());
  }
  co_return out;
}

TEST_F(Dispatcher, FourIdenticalCallsRunOnceBlockTwiceThenRaise) {
  auto counter = std::make_shared<Counter>();
  counter->reply = "listing";
  auto out = run(four_identical_calls(counter));
  // The call description is the tool name and the canonical JSON of the arguments, ending in a
  // full stop.
  const std::string call = R"(terminal_restricted with parameters {"command":"ls","rationale":"look"}.)";
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], "\"listing\"");
  // The refusal is a JSON string, so its dump is quoted.
  EXPECT_EQ(out[1], ordered_json(BLOCKED + call).dump());
  EXPECT_EQ(out[2], out[1]);
  EXPECT_EQ(out[3], "Repeated tool call limit reached: " + call);
  EXPECT_EQ(counter->runs, 1);
  // Only guard records are kept: one warning for each refusal, then an error for the raise.
  std::vector<std::string> guard_records;
  for (const auto& r : records()) {
    if (r.find("Repeated tool call") != std::string::npos) guard_records.push_back(r);
  }
  EXPECT_EQ(guard_records, (std::vector<std::string>{"warning|Repeated tool call detected: " + call,
                                                     "warning|Repeated tool call detected: " + call,
                                                     "error|Repeated tool call limit reached: " + call}));
}

aio::Task<std::vector<std::string>> across_attempts(std::shared_ptr<Counter> counter) {
  Tool tool = async_tool("open_document", counter);
  ordered_json args = {{"filepath", "x"}};
  std::vector<std::string> out;
  // No session started: the first call makes the record.
  out.push_back(co_await capability_dispatcher(tool, args));
  // The second call is refused; only the first 8 characters, "BLOCKED:", are kept.
  out.push_back((co_await capability_dispatcher(tool, args)).get<std::string>().substr(0, 8));
  // Starting a session resets the count to 0, so the same call runs again.
  start_tool_call_session();
  EXPECT_EQ(current_count(), 0);
  out.push_back(co_await capability_dispatcher(tool, args));
  co_return out;
}

TEST_F(Dispatcher, NewSessionForgetsThePreviousAttempt) {
  auto counter = std::make_shared<Counter>();
  counter->reply = "text";
  EXPECT_EQ(run(across_attempts(counter)), (std::vector<std::string>{"text", "BLOCKED:", "text"}));
  // Two runs: before the session and after it; the refused call did not run.
  EXPECT_EQ(counter->runs, 2);
}

// The identity of an MCP call is the digest of its arguments, so the refusal
// and the log lines never show them.
aio::Task<std::vector<std::string>> mcp_calls(std::shared_ptr<Counter> counter) {
  Tool tool = async_tool("invoke_mcp_tool", counter);
  ordered_json args = {{"alias", "srv__echo"},
                       {"arguments", {{"message", "hi"}}},
                       {"rationale", "check"},
                       {"mcp_access_policy", "read_only"}};
  // In this session the first call runs, the second is refused, and a changed rationale makes a
  // new digest, so the third runs.
  start_tool_call_session();
  std::vector<std::string> out;
  out.push_back((co_await capability_dispatcher(tool, args)).dump());
  out.push_back(co_await capability_dispatcher(tool, args));
  ordered_json other = args;
  other["rationale"] = "check again";
  out.push_back((co_await capability_dispatcher(tool, other)).dump());
  co_return out;
}

TEST_F(Dispatcher, McpCallsAreKnownByTheDigestOfTheirArguments) {
  auto counter = std::make_shared<Counter>();
  counter->reply = "echoed";
  auto out = run(mcp_calls(counter));
  // The expected digest of these arguments, written in place of the arguments in the refusal and
  // the log line.
  const std::string digest = "e5ece6be8f67afcff51b19d7a2c5bedd534abbafe4bd544fcf73062dfe978c5c";
  EXPECT_EQ(out, (std::vector<std::string>{"\"echoed\"", BLOCKED + "invoke_mcp_tool with parameters " + digest + ".",
                                           "\"echoed\""}));
  EXPECT_EQ(counter->runs, 2);
  EXPECT_TRUE(logged("warning", "Repeated tool call detected: invoke_mcp_tool with parameters " + digest + "."));
  // The alias inside the arguments never reaches the warning.
  EXPECT_FALSE(logged("warning", "srv__echo"));
}

// ---------------------------------------------------------------------------
// Serialisation

TEST(SerializeToolParams, WritesPythonsCanonicalJson) {
  // Expected texts from python3: json.dumps(v, sort_keys=True,
  // separators=(",", ":"), ensure_ascii=True, default=str).
  struct Case {
    ordered_json params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {ordered_json::parse(R"({"b":1,"a":"x"})"), R"({"a":"x","b":1})"},
      {ordered_json::parse(R"({"n":1})"), R"({"n":1})"},
      {ordered_json::parse(R"({"n":"1"})"), R"({"n":"1"})"},
      {ordered_json::parse(R"({"n":1.0})"), R"({"n":1.0})"},
      {ordered_json::parse(
           "{\"t\":\"h\xc3\xa9llo \xf0\x9f\x98\x80 \xe4\xb8\xad\",\"nested\":{\"z\":[1,2.5,null,true,false],\"a\":{}},"
           "\"e\":[]}"),
       R"({"e":[],"nested":{"a":{},"z":[1,2.5,null,true,false]},"t":"h\u00e9llo \ud83d\ude00 \u4e2d"})"},
      {ordered_json::parse(R"({"f":1e16,"g":1e-5,"h":0.1,"i":12345678901234567890})"),
       R"({"f":1e+16,"g":1e-05,"h":0.1,"i":12345678901234567890})"},
      {ordered_json::parse("{\"q\":\"line\\nbreak\\t\\\"quote\\\" \\\\ \x7f \\u0001\"}"),
       R"({"q":"line\nbreak\t\"quote\" \\ \u007f \u0001"})"},
      {ordered_json::object(), "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::_serialize_tool_params(c.params), c.expected) << c.params.dump();
  }
}

TEST_F(Dispatcher, SerialisationFailureFallsBackToTheTextForm) {
  logger::root()->set_level(spdlog::level::debug);
  ordered_json params = {{"path", std::string("bad\xff")}};
  std::string text = detail::_serialize_tool_params(params);
  logger::root()->set_level(spdlog::level::warn);
  EXPECT_EQ(text, "{'path': 'bad\\udcff'}");
  EXPECT_TRUE(logged("debug", "Failed to JSON serialize tool params; falling back to str: {'path': 'bad\\udcff'}"));
}

// ---------------------------------------------------------------------------
// Output limit

aio::Task<ordered_json> dispatch_once(Tool tool, ordered_json args) {
  // A fresh session per dispatch keeps the repeat guard from refusing the second of two equal
  // calls.
  start_tool_call_session();
  co_return co_await capability_dispatcher(tool, std::move(args));
}

// The limit is 50,000 characters counted as code points: 50,000 é (100,000 bytes) passes, one more
// character fails. The loader is exempt. Non-text replies are measured by their text form, and
// small ones come back unchanged. Each case runs once as an asynchronous tool and once as a
// blocking one.
TEST_F(Dispatcher, OutputOverTheLimitIsReplacedExceptForTheLoader) {
  const std::string message = "Tool output is over 50000 characters, modify your request to reduce the output length.";
  std::string e_acute;
  for (int i = 0; i < 50000; ++i) e_acute += "\xc3\xa9";
  struct Case {
    std::string name;
    std::string tool;
    ordered_json reply;
    ordered_json expected;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", "open_document", std::string(50000, 'x'), std::string(50000, 'x')},
      {"one more", "open_document", std::string(50001, 'x'), message},
      {"counted in characters", "open_document", e_acute, e_acute},
      {"one more character", "open_document", e_acute + "a", message},
      {"loader is uncut", "enable_server_capability", std::string(200000, 'x'), std::string(200000, 'x')},
      // str() of a list of 24,999 ones: "[1, 1, ..., 1]" is 2 + 24999 * 3 - 2 = 74,997 characters.
      {"list measured by its text form", "open_document", ordered_json(std::vector<int>(24999, 1)), message},
      {"small map returned as itself", "open_document", ordered_json{{"lines", 3}, {"ok", true}},
       ordered_json{{"lines", 3}, {"ok", true}}},
      {"number returned as itself", "open_document", 42, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto counter = std::make_shared<Counter>();
    counter->reply = c.reply;
    EXPECT_EQ(run(dispatch_once(async_tool(c.tool, counter), ordered_json::object())), c.expected);
    EXPECT_EQ(run(dispatch_once(blocking_tool(c.tool, counter), ordered_json::object())), c.expected);
    // Two runs per case show that an over-limit reply is still produced by the tool and only
    // replaced afterwards.
    EXPECT_EQ(counter->runs, 2);
  }
}

// ---------------------------------------------------------------------------
// Spinner text

TEST(ProcessActionPlaceholders, FillsTheEightPlaceholders) {
  using detail::_process_action_placeholders;
  // "{cmd}" and "{query}" are cut to 30 characters plus "...". "make all " is 9 characters and 21
  // c's make 30, with the newline shown as a space. The query cut counts the wide character as
  // one. Exactly 30 c's stay whole.
  const std::string long_command = "make all\n" + std::string(36, 'c');  // 45 characters
  const std::string long_folder(80, 'f');
  struct Case {
    std::string action;
    ordered_json args;
    std::string expected;
  };
  // "{file}" keeps only the last path part, so "src/app/" gives an empty name. A missing key gives
  // empty text and a number prints as text. An unknown placeholder leaves the whole template
  // untouched, and doubled braces become single ones.
  const std::vector<Case> cases = {
      {"reading {file}", {{"filepath", "src/app/main.py"}}, "reading main.py"},
      {"reading {file}", {{"filepath", "src/app/"}}, "reading "},
      {"reading {file}", {{"filepath", "plain.txt"}}, "reading plain.txt"},
      {"reading {file}", ordered_json::object(), "reading "},
      {"executing `{cmd}`", {{"command", long_command}}, "executing `make all " + std::string(21, 'c') + "...`"},
      {"executing `{cmd}`", {{"command", std::string(30, 'c')}}, "executing `" + std::string(30, 'c') + "`"},
      {"executing `{cmd}`", {{"command", "a\r\tb"}}, "executing `a\r\tb`"},
      {"listing {folder}", {{"folder_path", long_folder}}, "listing " + long_folder},
      {"listing {folder}", {{"folder_path", 7}}, "listing 7"},
      {"googling \"{query}\"",
       {{"query", "\xe4\xb8\xad" + std::string(40, 'q')}},
       "googling \"\xe4\xb8\xad" + std::string(29, 'q') + "...\""},
      {"loading {tool_name} from {server_name}",
       {{"tool_name", "echo"}, {"server_name", "everything"}},
       "loading echo from everything"},
      {"reading resource from {server}", {{"server", "fs"}, {"url", "u"}}, "reading resource from fs"},
      {"fetching {url}", {{"url", "https://example.org/"}}, "fetching https://example.org/"},
      {"scanning codebase index", {{"filepath", "x"}}, "scanning codebase index"},
      {"unknown {thing} and {file}", {{"filepath", "a/b"}}, "unknown {thing} and {file}"},
      {"braces {{kept}} {file}", {{"filepath", "a/b"}}, "braces {kept} b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_process_action_placeholders(c.action, c.args), c.expected) << c.action << " " << c.args.dump();
  }
  // A non-text value under a shortened key, or a malformed template, is a fault.
  EXPECT_THROW(_process_action_placeholders("reading {file}", {{"command", 5}}), std::invalid_argument);
  EXPECT_THROW(_process_action_placeholders("reading {file}", {{"filepath", nullptr}}), std::invalid_argument);
  // An unclosed brace and an empty placeholder are both malformed templates.
  EXPECT_THROW(_process_action_placeholders("reading {file", {{"filepath", "a"}}), std::invalid_argument);
  EXPECT_THROW(_process_action_placeholders("reading {}", {{"filepath", "a"}}), std::invalid_argument);
}

aio::Task<std::vector<std::string>> spinner_trace(test_support::RecordingWindow* window,
                                                  std::shared_ptr<Counter> counter) {
  std::vector<std::string> trace;
  auto show = [window] { return window->spinner_action.value_or("<none>"); };
  Tool open = async_tool("open_document", counter);
  Tool closing = async_tool("closing_reply", counter);
  Tool shell = async_tool("terminal_restricted", counter);
  start_tool_call_session();
  // open_document sets "reading main.py" from the file's last path part.
  co_await capability_dispatcher(open, {{"filepath", "src/main.py"}});
  trace.push_back(show());
  // closing_reply leaves the spinner text as it was.
  co_await capability_dispatcher(closing, {{"filepath", "other.py"}});
  trace.push_back(show());
  co_await capability_dispatcher(open, {{"filepath", "src/second.py"}});
  // Set by hand so the next check shows that a refused call writes no spinner text.
  window->spinner_action = "cleared";
  co_await capability_dispatcher(open, {{"filepath", "src/second.py"}});  // refused
  trace.push_back(show());
  co_await capability_dispatcher(shell, {{"command", 12}});  // not text: left as it was
  trace.push_back(show());
  // Four runs: the two distinct open calls, closing_reply and the shell call; the refused one did
  // not run.
  trace.push_back(std::to_string(counter->runs));
  co_return trace;
}

TEST_F(Dispatcher, SpinnerTextFollowsTheToolsThatHaveARow) {
  LiveContext& ctx = start_session();
  test_support::RecordingWindow window(ctx);
  auto counter = std::make_shared<Counter>();
  counter->reply = "ok";
  EXPECT_EQ(run(spinner_trace(&window, counter)),
            (std::vector<std::string>{"reading main.py", "reading main.py", "cleared", "cleared", "4"}));
}

// The first call has a tool-call session but no live session; the second has a live session but no
// window. Both run and return the reply.
TEST_F(Dispatcher, ToolRunsWithoutSessionOrWindow) {
  auto counter = std::make_shared<Counter>();
  counter->reply = "done";
  EXPECT_EQ(run(dispatch_once(async_tool("open_document", counter), {{"filepath", "a"}})), "done");
  start_session();
  EXPECT_EQ(run(dispatch_once(async_tool("open_document", counter), {{"filepath", "a"}})), "done");
  EXPECT_EQ(counter->runs, 2);
}

// ---------------------------------------------------------------------------
// Running the tool

const aio::TaskLocal<std::string> AUTHORISATION{"none"};

aio::Task<std::vector<std::string>> blocking_with_task_locals() {
  // Recorded on the event loop thread so the tool can report whether it ran on another thread.
  auto loop_thread = std::this_thread::get_id();
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // The tool blocks until the releaser task sets the promise. A ticks value of 3 then proves the
  // loop kept running tasks while the worker waited.
  Tool tool{"open_document", {}, [loop_thread, released, ticks](ordered_json args) -> ordered_json {
              released.wait();  // the loop must stay free until a task releases us
              std::string seen = AUTHORISATION.get();
              // A write made in the worker must not reach the caller, whose value is still
              // "granted" afterwards.
              AUTHORISATION.set("changed in worker");
              return {{"seen", seen},
                      {"worker", std::this_thread::get_id() != loop_thread},
                      {"ticks_before_release", ticks->load()},
                      {"args", args}};
            }};
  // Set before dispatch, so the worker starts with the caller's value.
  AUTHORISATION.set("granted");
  auto releaser = aio::spawn(
      [ticks, release]() -> aio::Task<void> {
        for (int i = 0; i < 3; ++i) {
          *ticks += 1;
          co_await aio::yield_now();
        }
        release->set_value();
      },
      "releaser");
  start_tool_call_session();
  ordered_json out = co_await capability_dispatcher(tool, {{"filepath", "a.txt"}});
  co_await releaser.join();
  co_return std::vector<std::string>{out.dump(), AUTHORISATION.get()};
}

TEST_F(Dispatcher, BlockingToolRunsOnAWorkerWithTheCallersTaskLocalValues) {
  auto out = run(blocking_with_task_locals());
  EXPECT_EQ(out[0], R"({"seen":"granted","worker":true,"ticks_before_release":3,"args":{"filepath":"a.txt"}})");
  EXPECT_EQ(out[1], "granted");
}

aio::Task<std::string> cancel_while_blocking(std::shared_ptr<std::promise<void>> release,
                                             std::shared_ptr<std::atomic<bool>> finished) {
  std::shared_future<void> released = release->get_future().share();
  Tool tool{"open_document", {}, [released, finished](ordered_json) -> ordered_json {
              released.wait();
              *finished = true;
              return "late";
            }};
  auto call = aio::spawn(
      [tool]() -> aio::Task<ordered_json> {
        start_tool_call_session();
        co_return co_await capability_dispatcher(tool, {{"filepath", "a"}});
      },
      "call");
  // The pause lets the worker start and block on the promise before the cancel.
  co_await aio::sleep(std::chrono::milliseconds(20));
  // Cancelling ends the caller's wait with aio::Cancelled while the worker stays blocked.
  call.cancel();
  std::string outcome = "returned";
  try {
    co_await call.join();
  } catch (const aio::Cancelled&) {
    outcome = "cancelled";
  }
  // Released only after the cancel, so the worker finishes on its own and sets finished.
  release->set_value();
  co_return outcome;
}

TEST_F(Dispatcher, CancelEndsTheWaitWhileTheWorkerRunsOn) {
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(run(cancel_while_blocking(release, finished)), "cancelled");
  // Polls for up to about one second for the worker to finish after the cancel.
  for (int i = 0; i < 200 && !*finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(*finished);
}

aio::Task<ordered_json> throwing_body(std::shared_ptr<int> which, ordered_json) {
  switch (*which) {
    case 0:
      throw std::runtime_error("tool broke");
    case 1:
      throw QuarvoAbortChat();
    default:
      throw QuarvoToolCallRepeatError("inner");
  }
  // The co_return makes this function a coroutine; every path above throws first.
  co_return nullptr;
}

aio::Task<std::vector<std::string>> failures_pass() {
  std::vector<std::string> out;
  auto which = std::make_shared<int>(0);
  Tool tool{"store_document", [which](ordered_json args) { return throwing_body(which, std::move(args)); }, {}};
  start_tool_call_session();
  // Each call uses different arguments, so no repeat check interferes with the three exceptions.
  for (int i = 0; i < 3; ++i) {
    *which = i;
    try {
      co_await capability_dispatcher(tool, {{"filepath", "f"}, {"n", i}});
    } catch (const QuarvoAbortChat&) {
      out.push_back("abort");
    } catch (const QuarvoToolCallRepeatError& e) {
      out.push_back(std::string("repeat:") + e.what());
    } catch (const std::runtime_error& e) {
      out.push_back(e.what());
    }
  }
  // The failed call still counts as the previous one.
  ordered_json again = co_await capability_dispatcher(tool, {{"filepath", "f"}, {"n", 2}});
  // The repeat of the failed third call is refused; only the "BLOCKED:" prefix is kept.
  out.push_back(again.get<std::string>().substr(0, 8));
  // A Tool with neither function set makes the dispatcher throw std::invalid_argument.
  Tool empty{"open_document", {}, {}};
  try {
    co_await capability_dispatcher(empty, ordered_json::object());
  } catch (const std::invalid_argument&) {
    out.push_back("no function");
  }
  co_return out;
}

TEST_F(Dispatcher, ToolFailuresPassUnchanged) {
  EXPECT_EQ(run(failures_pass()),
            (std::vector<std::string>{"tool broke", "abort", "repeat:inner", "BLOCKED:", "no function"}));
}

// ---------------------------------------------------------------------------
// Task-local record

// An MCP search tool that makes a model request of its own inside this task.
aio::Task<ordered_json> nested_request_body(Tool inner, ordered_json args) {
  // Starts its own session inside the tool's task, so inner calls do not see the outer record.
  start_tool_call_session();
  ordered_json first = co_await capability_dispatcher(inner, args);
  ordered_json second = co_await capability_dispatcher(inner, args);
  co_return ordered_json::array({first, second.get<std::string>().substr(0, 8)});
}

aio::Task<std::vector<std::string>> nested_request(std::shared_ptr<Counter> counter) {
  Tool inner = async_tool("open_document", counter);
  Tool search{"seek_server_capabilities",
              [inner](ordered_json args) { return nested_request_body(inner, std::move(args)); },
              {}};
  ordered_json args = {{"query", "echo"}};
  start_tool_call_session();
  std::vector<std::string> out;
  out.push_back((co_await capability_dispatcher(search, args)).dump());
  // The outer count stays 1 after the nested calls.
  out.push_back(std::to_string(current_count()));
  out.push_back((co_await capability_dispatcher(search, args)).get<std::string>().substr(0, 8));
  co_return out;
}

TEST_F(Dispatcher, NestedRequestKeepsTheOuterRepeatRecord) {
  auto counter = std::make_shared<Counter>();
  counter->reply = "inner";
  // The inner request's first call equals the outer call's arguments and still
  // runs (its own fresh record); the outer immediate repeat is refused.
  EXPECT_EQ(run(nested_request(counter)), (std::vector<std::string>{R"(["inner","BLOCKED:"])", "1", "BLOCKED:"}));
  // One run in all: the inner first call ran, and both the inner repeat and the outer repeat were
  // refused.
  EXPECT_EQ(counter->runs, 1);
}

aio::Task<std::vector<std::string>> child_tasks(std::shared_ptr<Counter> counter) {
  Tool tool = async_tool("open_document", counter);
  ordered_json args = {{"filepath", "a"}};
  start_tool_call_session();
  co_await capability_dispatcher(tool, args);
  // A task started now begins with a copy of this record.
  auto inherited = aio::spawn(
      [tool, args]() -> aio::Task<std::string> {
        ordered_json out = co_await capability_dispatcher(tool, args);
        // The child copies the count of 1, so its identical call is refused and its own count
        // becomes 2.
        co_return out.get<std::string>().substr(0, 8) + ":" + std::to_string(current_count());
      },
      "inherited");
  // Two requests at the same time, each with its own record.
  auto own = [tool, args]() -> aio::Task<std::string> {
    // Each concurrent task starts its own session, so both first calls run with count 1.
    start_tool_call_session();
    ordered_json out = co_await capability_dispatcher(tool, args);
    // Yielding lets the two tasks interleave before they read their counts.
    co_await aio::yield_now();
    co_return out.get<std::string>() + ":" + std::to_string(current_count());
  };
  auto first = aio::spawn(own, "first");
  auto second = aio::spawn(own, "second");
  std::vector<std::string> out;
  out.push_back(co_await inherited.join());
  out.push_back(co_await first.join());
  out.push_back(co_await second.join());
  // The parent still reads 1, so no child's record changes it.
  out.push_back(std::to_string(current_count()));
  co_return out;
}

TEST_F(Dispatcher, TasksHaveTheirOwnRecords) {
  auto counter = std::make_shared<Counter>();
  counter->reply = "ran";
  EXPECT_EQ(run(child_tasks(counter)), (std::vector<std::string>{"BLOCKED::2", "ran:1", "ran:1", "1"}));
  // Three runs: the parent's call and the two own-session calls; the inherited child's call was
  // refused.
  EXPECT_EQ(counter->runs, 3);
}

}  // namespace
}  // namespace quarvo::ai
