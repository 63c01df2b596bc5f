#include "quarvo/ai/verify_closing_reply.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pytext/json.hpp"
#include "quarvo/ai/closing_reply_blueprint.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/session_fixture.hpp"

namespace quarvo::ai {
namespace {

using aio::run;

using nlohmann::ordered_json;

int current_count() { return detail::CLOSING_REPLY_STATE.get()->count.load(); }

const ordered_json kBad = {{"questions", "not a list"}};
const ordered_json kGood = {{"questions", {"Why?"}}};

class VerifyClosingReply : public test_support::SessionTest {
 protected:
  long count_records(const std::string& record) {
    auto all = records();
    return std::count(all.begin(), all.end(), record);
  }
};

aio::Task<std::vector<std::string>> three_bad_replies_with_a_good_one() {
  std::vector<std::string> trace;
  start_closing_reply_session();
  const RecordType& q = Questions::record_type();
  auto [ok1, text1] = verify_closing_reply(kBad, q);
  trace.push_back(std::to_string(ok1) + ":" + std::to_string(current_count()) + ":" + std::to_string(!text1.empty()));
  auto [ok2, text2] = verify_closing_reply(kGood, q);
  trace.push_back(std::to_string(ok2) + ":" + std::to_string(current_count()) + ":" + text2);
  auto [ok3, text3] = verify_closing_reply(ordered_json::array(), q);
  trace.push_back(std::to_string(ok3) + ":" + std::to_string(current_count()));
  try {
    verify_closing_reply("text", q);
    trace.push_back("no raise");
  } catch (const QuarvoClosingReplyError& e) {
    trace.push_back(std::string("raised:") + e.what() + ":" + std::to_string(current_count()));
  }
  co_return trace;
}

TEST_F(VerifyClosingReply, ThirdBadReplyRaisesAndAValidOneDoesNotReset) {
  EXPECT_EQ(run(three_bad_replies_with_a_good_one()),
            (std::vector<std::string>{"0:1:1", "1:1:SUCCESS", "0:2", "raised:Bad closing_reply repeated 3 times.:3"}));
  EXPECT_EQ(count_records("warning|Bad final response received"), 3);
  EXPECT_EQ(count_records("warning|Bad closing_reply repeated 3 times."), 1);
}

aio::Task<std::string> restart_resets() {
  start_closing_reply_session();
  verify_closing_reply(42, Questions::record_type());
  verify_closing_reply(42, Questions::record_type());
  start_closing_reply_session();
  std::string out = std::to_string(current_count());
  out += verify_closing_reply(42, Questions::record_type()).first ? "t" : "f";
  out += verify_closing_reply(42, Questions::record_type()).first ? "t" : "f";
  out += std::to_string(current_count());
  co_return out;
}

TEST_F(VerifyClosingReply, StartingAgainCountsFromZero) { EXPECT_EQ(run(restart_resets()), "0ff2"); }

aio::Task<std::string> without_a_session() {
  std::string out = verify_closing_reply(kGood, Questions::record_type()).second;
  try {
    verify_closing_reply(kBad, Questions::record_type());
    out += " no error";
  } catch (const std::out_of_range&) {
    out += " missing";
  }
  co_return out;
}

TEST_F(VerifyClosingReply, BadReplyWithoutAStartedCountFails) {
  EXPECT_EQ(run(without_a_session()), "SUCCESS missing");
}

// Two bad replies each in two concurrent tasks, interleaved: neither reaches the limit.
aio::Task<std::string> attempt(std::string tag) {
  start_closing_reply_session();
  std::string out;
  for (int i = 0; i < 2; ++i) {
    co_await aio::sleep(std::chrono::milliseconds(2));
    verify_closing_reply(kBad, Questions::record_type());
    out += tag + std::to_string(current_count());
  }
  co_return out;
}

aio::Task<std::string> child_bad_reply() {
  verify_closing_reply(kBad, Questions::record_type());
  co_return std::to_string(current_count());
}

aio::Task<std::string> concurrent_attempts() {
  auto a = aio::spawn(attempt("a"), "a");
  auto b = aio::spawn(attempt("b"), "b");
  std::string out = co_await a.join();
  out += " " + co_await b.join();
  // A task spawned inside an attempt shares its count.
  start_closing_reply_session();
  verify_closing_reply(kBad, Questions::record_type());
  auto child = aio::spawn(child_bad_reply(), "child");
  out += " child:" + co_await child.join();
  try {
    verify_closing_reply(kBad, Questions::record_type());
  } catch (const QuarvoClosingReplyError& e) {
    out += std::string(" ") + e.what();
  }
  co_return out;
}

TEST_F(VerifyClosingReply, ConcurrentTasksCountApart) {
  EXPECT_EQ(run(concurrent_attempts()), "a1a2 b1b2 child:2 Bad closing_reply repeated 3 times.");
}

aio::Task<std::string> error_text_for(ordered_json response, std::optional<LlmFamily> family) {
  start_closing_reply_session();
  co_return verify_closing_reply(response, ClarifiedGoal::record_type(), family).second;
}

TEST_F(VerifyClosingReply, ErrorTextLayout) {
  const std::string expected = R"(
ERROR: Bad call to closing_reply. Try again to complete the task.

# Error Details
```json
[
  {
    "type": "missing",
    "loc": [
      "clarified_goal"
    ],
    "msg": "Field required",
    "input": {
      "goal": "caf\u00e9"
    }
  },
  {
    "type": "extra_forbidden",
    "loc": [
      "goal"
    ],
    "msg": "Extra inputs are not permitted",
    "input": "caf\u00e9"
  }
]
```

# closing_reply Tool Schema
```json
{
  "name": "closing_reply",
  "description": "Use this tool to construct the final response to the user. Its output should be returned to the user as the final answer.",
  "parameters": {
    "type": "object",
    "title": "ClarifiedGoal",
    "properties": {
      "clarified_goal": {
        "type": "string",
        "description": "A clear and comprehensive rewritten goal based on the original goal and clarifications.",
        "title": "Clarified Goal"
      }
    },
    "required": [
      "clarified_goal"
    ],
    "additionalProperties": false
  }
}
```
)";
  EXPECT_EQ(run(error_text_for({{"goal", "caf\u00e9"}}, LlmFamily::GEMINI)), expected);

  // Without a family the block shows the chat-completions declaration.
  std::string generic = run(error_text_for(ordered_json::object(), std::nullopt));
  pytext::DumpOptions pretty;
  pretty.indent = 2;
  std::string decl = pytext::json_dumps(closing_reply_blueprint(ClarifiedGoal::record_type()), pretty);
  EXPECT_TRUE(generic.ends_with("# closing_reply Tool Schema\n```json\n" + decl + "\n```\n"));
  EXPECT_NE(decl.find("\"strict\": true"), std::string::npos);
}

}  // namespace
}  // namespace quarvo::ai
