// The generic and OpenAI relay clients, and the scripted model behind the
// stand-in's relays, against the local test cloud.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "platform/http/http.hpp"
#include "quarvo/ai/generic_relay.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/openai_relay.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/skyvault.hpp"
#include "support/cancel_after.hpp"
#include "support/local_cloud.hpp"
#include "support/scripted_model.hpp"

namespace {

using aio::run;

namespace qa = quarvo::ai;
using test_support::FunctionCall;
using test_support::ScriptedModel;
using test_support::ScriptedToolCall;
using test_support::ScriptedTurn;
using Json = nlohmann::ordered_json;

// Gathers the object's keys in iteration order. Json is nlohmann::ordered_json, which keeps
// insertion order, so comparing two of these vectors checks the order of the members as well as
// which members exist.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// The error nested in `e`, rethrown into `check`; fails when there is none.
template <class Cause>
void expect_cause(const std::exception& e, const std::function<void(const Cause&)>& check = {}) {
  try {
    // rethrow_if_nested throws only when `e` also derives from std::nested_exception. Otherwise it
    // returns, and the failure below records that there was no cause.
    std::rethrow_if_nested(e);
    ADD_FAILURE() << "no cause";
  } catch (const Cause& cause) {
    // With no check given, any cause of type Cause is accepted.
    if (check) check(cause);
  } catch (const std::exception& other) {
    // A cause of any other type fails the test and shows its text.
    ADD_FAILURE() << "unexpected cause: " << other.what();
  }
}

// One relay under test, called the same way whichever it is.
struct Relay {
  // The cloud function the relay triggers, compared with the function the scripted model recorded
  // for the request.
  const char* function;
  const char* family;  // reported with the usage
  const char* title;   // "Generic" / "OpenAI" at the start of the time-out text
  const char* name;    // in the other texts
  // Builds a minimal valid body in the relay's own shape: the generic relay sends a `messages`
  // array, the OpenAI relay an `input` array.
  std::function<Json(const std::string& model)> request;
  // Both relays are called with the body, an optional time-out in seconds and an optional model
  // name, which is sent as llm_model_name when present.
  std::function<aio::Task<Json>(Json, std::optional<double>, std::optional<std::string>)> call;
  // Exposes the relay's time-out choice on its own, so it can be checked without a network call.
  std::function<qa::relay_call::RelayTimeout(const Json&, std::optional<double>)> timeout;
};

// The generic relay is always driven with the ANTHROPIC family, which the accounting test expects
// back in the family field.
const Relay GENERIC{
    "generic_relay",
    "ANTHROPIC",
    "Generic",
    "generic",
    [](const std::string& model) {
      return Json{{"model", model}, {"messages", Json::array({{{"role", "user"}, {"content", "Hello"}}})}};
    },
    [](Json params, std::optional<double> timeout, std::optional<std::string> name) {
      return qa::generic_relay(quarvo::LlmFamily::ANTHROPIC, std::move(params), timeout, std::move(name));
    },
    [](const Json& params, std::optional<double> t) { return qa::detail::_generic_relay_timeout(params, t); }};

// Its title and name are the same text, so both the capitalised and the lower-case messages read
// "OpenAI".
const Relay OPENAI{
    "openai_relay",
    "OPENAI",
    "OpenAI",
    "OpenAI",
    [](const std::string& model) {
      return Json{{"model", model}, {"input", Json::array({{{"role", "user"}, {"content", "Hello"}}})}};
    },
    [](Json params, std::optional<double> timeout, std::optional<std::string> name) {
      return qa::openai_relay(std::move(params), timeout, std::move(name));
    },
    [](const Json& params, std::optional<double> t) { return qa::detail::_openai_relay_timeout(params, t); }};

// Each per-relay test loops over both entries, in this order.
const Relay* const RELAYS[] = {&GENERIC, &OPENAI};

class RelayTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    // Runs after the base set-up, so that llm_stats_ collects the usage events these tests inspect
    // from the first call on.
    record_llm_stats();
  }

  // The relay's error for one call; null (and a test failure) when it returns.
  std::exception_ptr call_failure(const Relay& relay, std::optional<double> timeout = std::nullopt) {
    try {
      // The model name is always "CLAUDE_SONNET", whichever relay is used; only the error matters
      // here.
      run(relay.call(relay.request("gpt-4o"), timeout, "CLAUDE_SONNET"));
      ADD_FAILURE() << "no error";
    } catch (...) {
      return std::current_exception();
    }
    // Reached only after the failure has been recorded, so a caller's ASSERT_TRUE on the result
    // stops that case.
    return nullptr;
  }
};

// ---- envelope, sealed body, reply and accounting ----

TEST_F(RelayTest, EnvelopeIsSealedAndPayloadComesBackWithItsBillingAccounted) {
  // The cloud must see this sign-in's id token as the bearer, and its user id.
  auto& auth = sign_in();
  struct Case {
    std::optional<std::string> model_name;
    std::vector<std::string> generic_keys, openai_keys;
  };
  // An empty name is still sent as llm_model_name, and only a missing name omits it. The OpenAI
  // envelope never carries llm_family.
  const Case cases[] = {
      {"CLAUDE_SONNET", {"llm_family", "call_params", "llm_model_name"}, {"call_params", "llm_model_name"}},
      {"", {"llm_family", "call_params", "llm_model_name"}, {"call_params", "llm_model_name"}},
      {std::nullopt, {"llm_family", "call_params"}, {"call_params"}},
  };
  // The totals run across all six calls, because the session usage adds up from call to call and
  // is not reset between them.
  double cost = 0;
  long long input = 0, output = 0;
  for (const Relay* relay : RELAYS) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(relay->function) + " " + c.model_name.value_or("<none>"));
      // Taking the count first lets each case check that exactly one new request reached the
      // model.
      const std::size_t before = model_->requests().size();
      // The turn's usage block comes back to the client inside the reply as quarvo_billing.
      model_->push({.text = "Hi there", .usage = {{"input_tokens", 12}, {"output_tokens", 7}, {"cost", 0.25}}});
      Json request = relay->request("gpt-4o");
      // Added after `model` and `messages`/`input`, so the key-order check below sees whether
      // call_params kept the members in the caller's order.
      request["temperature"] = 0.0;
      Json payload = run(relay->call(request, std::nullopt, c.model_name));

      auto requests = model_->requests();
      ASSERT_EQ(requests.size(), before + 1);
      const FunctionCall& sent = requests.back();
      EXPECT_EQ(sent.function, relay->function);
      EXPECT_EQ(sent.status, 200) << sent.refusal;
      EXPECT_TRUE(sent.sealed);
      EXPECT_EQ(sent.bearer, auth.skyvault_id_token);
      EXPECT_EQ(sent.user_id, auth.user_id);
      // The envelope's own member order is fixed: llm_family first, then call_params, then
      // llm_model_name.
      EXPECT_EQ(keys_of(sent.payload), relay == &GENERIC ? c.generic_keys : c.openai_keys);
      EXPECT_EQ(sent.payload["call_params"], request);
      EXPECT_EQ(keys_of(sent.payload["call_params"]), keys_of(request));
      if (relay == &GENERIC) EXPECT_EQ(sent.payload["llm_family"], "ANTHROPIC");
      if (c.model_name) EXPECT_EQ(sent.payload["llm_model_name"], *c.model_name);

      // The provider reply, billing block still inside.
      EXPECT_EQ(payload["quarvo_billing"], Json({{"input_tokens", 12}, {"output_tokens", 7}, {"cost", 0.25}}));
      if (relay == &GENERIC) {
        EXPECT_EQ(payload["choices"][0]["message"]["content"], "Hi there");
        EXPECT_EQ(payload["choices"][0]["finish_reason"], "stop");
      } else {
        EXPECT_EQ(payload["output"][0]["content"][0]["text"], "Hi there");
      }

      // Each call adds 12, 7 and 0.25, so after the sixth call the totals are 72 input tokens, 42
      // output tokens and a cost of 1.5.
      input += 12;
      output += 7;
      cost += 0.25;
      EXPECT_EQ(quarvo::get_state().usage.input_tokens, input);
      EXPECT_EQ(quarvo::get_state().usage.output_tokens, output);
      EXPECT_DOUBLE_EQ(quarvo::get_state().usage.session_cost, cost);

      ASSERT_FALSE(llm_stats_.empty());
      const quarvo::test_support::LlmStatsEvent& event = llm_stats_.back();
      EXPECT_EQ(event.user_id, auth.user_id);
      EXPECT_EQ(event.input_tokens, 12);
      EXPECT_EQ(event.output_tokens, 7);
      EXPECT_EQ(event.model_name, c.model_name);
      EXPECT_EQ(event.llm_family, relay->family);
      // Duration is in whole seconds, so an immediate scripted reply rounds to 0 or 1.
      EXPECT_GE(event.duration, 0);
      EXPECT_LE(event.duration, 1);
    }
  }
  // Two relays times three cases gives six calls, each with one usage event.
  EXPECT_EQ(llm_stats_.size(), 6u);
  EXPECT_FALSE(logged("warning", "no usage info"));
}

TEST_F(RelayTest, MissingOrEmptyBillingOnlyWarns) {
  sign_in();
  for (const Relay* relay : RELAYS) {
    // A null usage leaves quarvo_billing out of the reply; an empty object is passed on as an
    // empty billing block. Both count as having no usage.
    for (const Json& usage : {Json(), Json::object()}) {
      SCOPED_TRACE(std::string(relay->function) + " " + usage.dump());
      model_->push({.text = "x", .usage = usage});
      Json payload = run(relay->call(relay->request("gpt-4o"), std::nullopt, "M"));
      EXPECT_EQ(payload.contains("quarvo_billing"), usage.is_object());
      if (usage.is_object()) EXPECT_EQ(payload["quarvo_billing"], Json::object());
    }
  }
  // Neither form changes the session counters or records an analytics event.
  EXPECT_EQ(quarvo::get_state().usage.input_tokens, 0);
  EXPECT_EQ(quarvo::get_state().usage.output_tokens, 0);
  EXPECT_EQ(quarvo::get_state().usage.session_cost, 0.0);
  EXPECT_TRUE(llm_stats_.empty());
  int warnings = 0;
  // Records read "level|message". Two relays times two usage forms gives four warnings, one per
  // call.
  for (const auto& r : records()) warnings += r == "warning|LLM call succeeded but returned no usage info." ? 1 : 0;
  EXPECT_EQ(warnings, 4);

  // A billing block without its cost fails the usage update, before any analytics event.
  model_->push({.text = "x", .usage = {{"input_tokens", 3}, {"output_tokens", 1}}});
  EXPECT_THROW(run(GENERIC.call(GENERIC.request("gpt-4o"), std::nullopt, "M")), std::out_of_range);
  EXPECT_TRUE(llm_stats_.empty());
}

TEST_F(RelayTest, DurationIsTheRoundedWallClockTime) {
  sign_in();
  // A 0.9 s reply rounds up to at least 1 s (more only on a loaded machine).
  model_->push({.text = "slow", .delay = std::chrono::milliseconds(900)});
  run(GENERIC.call(GENERIC.request("gpt-4o"), std::nullopt, "M"));
  ASSERT_EQ(llm_stats_.size(), 1u);
  // The upper bound of 60 catches a duration reported in a finer unit, such as 900 for
  // milliseconds.
  EXPECT_GE(llm_stats_[0].duration, 1);
  EXPECT_LT(llm_stats_[0].duration, 60);

  struct Case {
    double seconds;
    long long rounded;
  };
  // Halves round to the even neighbour (2.5→2, 3.5→4, 0.5→0, 1.5→2); other values go to the
  // nearest whole second (2.6→3, 10.49→10).
  for (auto c : {Case{2.5, 2}, {3.5, 4}, {0.4, 0}, {0.5, 0}, {1.5, 2}, {2.6, 3}, {0.0, 0}, {10.49, 10}}) {
    EXPECT_EQ(qa::relay_call::round_duration(c.seconds), c.rounded) << c.seconds;
  }
}

// ---- sign-in and time-outs ----

TEST_F(RelayTest, NotSignedInSendsNothing) {
  auto& auth = start_session().auth;
  for (const Relay* relay : RELAYS) {
    // A missing token and an empty token must both be treated as signed out.
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
      SCOPED_TRACE(std::string(relay->function) + (token ? " empty" : " none"));
      auth.skyvault_id_token = token;
      // A turn is queued so that a request, had one been sent, would have succeeded; the empty
      // request list below proves none was sent.
      model_->push({.text = "unused"});
      try {
        run(relay->call(relay->request("gpt-4o"), std::nullopt, "M"));
        ADD_FAILURE() << "no error";
      } catch (const quarvo::QuarvoError& e) {
        ADD_FAILURE() << "a QuarvoError: " << e.what();
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("User not authenticated. Cannot call ") + relay->name + " relay.");
        // The error carries no nested cause, unlike the failed-call errors below.
        EXPECT_FALSE(static_cast<bool>(dynamic_cast<const std::nested_exception*>(&e)));
      }
    }
  }
  EXPECT_TRUE(model_->requests().empty());
  // The sign-in check logs nothing.
  EXPECT_TRUE(records().empty());
}

TEST_F(RelayTest, TimeOutIsTheGivenOneOrChosenFromTheCountedInput) {
  start_session();
  std::string long_text;
  // 50000 copies of " hello", which the "50000 tokens" case expects to select the longer 900 s
  // time-out for both relays.
  for (int i = 0; i < 50000; ++i) long_text += " hello";
  struct Case {
    const char* name;
    Json generic_params, openai_params;
    std::optional<double> given;
    double seconds;
    std::string text;
  };
  const Json small_messages = Json::array({{{"role", "user"}, {"content", "Hi"}}});
  const Json long_messages = Json::array({{{"role", "user"}, {"content", long_text}}});
  // Without a given value, small or missing input gets 600 s and long input 900 s. A given value,
  // including 0, is used as it is. A given value is written with a decimal ("60.0", "0.0"), a
  // chosen one as a whole number.
  const Case cases[] = {
      {"small request",
       {{"model", "gpt-4o"}, {"messages", small_messages}},
       {{"model", "gpt-4o"}, {"input", "Hi"}},
       std::nullopt,
       600,
       "600"},
      {"no input member", {{"model", "gpt-4o"}}, {{"model", "gpt-4o"}}, std::nullopt, 600, "600"},
      {"50000 tokens",
       {{"model", "gpt-4o"}, {"messages", long_messages}},
       {{"model", "gpt-4o"}, {"input", long_text}},
       std::nullopt,
       900,
       "900"},
      {"given 60", {{"messages", long_messages}}, {{"input", long_text}}, 60.0, 60, "60.0"},
      {"given 2.5", {{"messages", small_messages}}, {{"input", "Hi"}}, 2.5, 2.5, "2.5"},
      {"given 0", {{"messages", long_messages}}, {{"input", long_text}}, 0.0, 0, "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case holds a body per relay, because the generic relay counts `messages` and the OpenAI
    // relay counts `input`, which may also be a plain string.
    for (auto [params, relay] : {std::pair{&c.generic_params, &GENERIC}, std::pair{&c.openai_params, &OPENAI}}) {
      auto timeout = relay->timeout(*params, c.given);
      // Exact comparison of doubles holds here, because each value is either passed through or one
      // of the fixed choices.
      EXPECT_EQ(timeout.seconds, c.seconds) << relay->function;
      EXPECT_EQ(timeout.text, c.text) << relay->function;
    }
  }
}

TEST_F(RelayTest, RelayTimeOutRaisesQuarvoTimeoutErrorNestingTheHttpTimeOut) {
  sign_in();
  struct Case {
    double timeout;
    std::string text;
  };
  for (const Relay* relay : RELAYS) {
    // Both limits expire before the reply, which is delayed 1.5 s; a given 0 still appears as
    // "0.0s" in the text.
    for (const auto& c : {Case{0.3, "0.3"}, Case{0, "0.0"}}) {
      SCOPED_TRACE(std::string(relay->function) + " " + c.text);
      model_->push({.text = "late", .delay = std::chrono::milliseconds(1500)});
      auto failure = call_failure(*relay, c.timeout);
      ASSERT_TRUE(failure);
      const std::string message = std::string(relay->title) + " relay timed out after " + c.text + "s";
      try {
        std::rethrow_exception(failure);
      } catch (const quarvo::QuarvoTimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), message);
        // The HTTP client's time-out stays reachable as the nested cause.
        expect_cause<http::TimeoutError>(e);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not a time-out: " << e.what();
      }
      // A time-out is logged as a warning with the same text, and never through the "Error
      // calling" path checked after the loop.
      EXPECT_TRUE(logged("warning", message));
    }
  }
  EXPECT_FALSE(logged("error", "Error calling"));
  // A timed-out call adds no usage and no analytics event.
  EXPECT_EQ(quarvo::get_state().usage.input_tokens, 0);
  EXPECT_TRUE(llm_stats_.empty());
}

// ---- failed cloud calls ----

TEST_F(RelayTest, FailedCallIsWrappedWithItsStatusAlongTheCauseChain) {
  sign_in();
  for (const Relay* relay : RELAYS) {
    // 402 and 500 produce the same message; only _exception_is_402 tells them apart.
    for (int status : {402, 500}) {
      SCOPED_TRACE(std::string(relay->function) + " " + std::to_string(status));
      // A turn with only a status makes the cloud function answer with that status instead of a
      // reply.
      model_->push({.status = status});
      auto failure = call_failure(*relay);
      ASSERT_TRUE(failure);
      try {
        std::rethrow_exception(failure);
      } catch (const quarvo::QuarvoError& e) {
        ADD_FAILURE() << "a QuarvoError: " << e.what();
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Failed to call ") + relay->name + " relay");
        expect_cause<http::StatusError>(e, [&](const http::StatusError& cause) {
          EXPECT_EQ(cause.status(), status);
          // The logged error ends with the cause's own text.
          EXPECT_TRUE(
              logged("error", std::string("Error calling ") + relay->name + " relay function: " + cause.what()));
        });
      }
      // _exception_is_402 takes the whole exception_ptr and searches the cause chain for the
      // status, so the wrapped error still reports 402.
      EXPECT_EQ(qa::detail::_exception_is_402(failure), status == 402);
    }
  }
  EXPECT_EQ(quarvo::get_state().usage.input_tokens, 0);
  EXPECT_TRUE(llm_stats_.empty());
}

TEST_F(RelayTest, FailureTextsForTheComputedTimeOutAndAnEmptyMessage) {
  start_session();
  // GENERIC's default body is one short message, so the chosen time-out is 600, written without a
  // decimal.
  const auto timeout = qa::detail::_generic_relay_timeout(GENERIC.request("gpt-4o"), std::nullopt);
  const qa::relay_call::RelayTexts texts{"generic", "Generic"};
  try {
    // Any http::TimeoutError cause becomes a QuarvoTimeoutError, whatever the cause's own text
    // ("idle" here), and its message carries the time-out's text.
    qa::relay_call::raise_failure(std::make_exception_ptr(http::TimeoutError("idle")), timeout, texts);
  } catch (const quarvo::QuarvoTimeoutError& e) {
    EXPECT_EQ(std::string(e.what()), "Generic relay timed out after 600s");
    expect_cause<http::TimeoutError>(e);
  }
  try {
    // Any other cause becomes a plain runtime_error, even when its message is empty; the log line
    // then ends right after the colon and space.
    qa::relay_call::raise_failure(std::make_exception_ptr(std::runtime_error("")), timeout, texts);
  } catch (const quarvo::QuarvoError&) {
    ADD_FAILURE() << "a QuarvoError";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to call generic relay");
  }
  // These two records, in this order, are the whole log of both failures.
  EXPECT_EQ(records(), (std::vector<std::string>{"warning|Generic relay timed out after 600s",
                                                 "error|Error calling generic relay function: "}));
}

TEST_F(RelayTest, MalformedRepliesFailUnloggedAndChangeNoCounters) {
  sign_in();
  // A top-level array, no payload member, and a payload that is an array or a string are all
  // rejected.
  const Json replies[] = {Json::array({1}), Json{{"other", 1}}, Json{{"payload", Json::array()}},
                          Json{{"payload", "text"}}};
  for (const Relay* relay : RELAYS) {
    for (const Json& reply : replies) {
      SCOPED_TRACE(std::string(relay->function) + " " + reply.dump());
      // A fixed 200 reply replaces the scripted model for this function, so the reply reaches the
      // client exactly as given.
      functions_->on(relay->function, [reply](const FunctionCall&) { return test_support::json_reply(200, reply); });
      // Any exception type is accepted; the test only requires that none of these replies is
      // returned.
      EXPECT_ANY_THROW(run(relay->call(relay->request("gpt-4o"), std::nullopt, "M")));
    }
  }
  EXPECT_EQ(quarvo::get_state().usage.input_tokens, 0);
  EXPECT_TRUE(llm_stats_.empty());
  // Unlike failed cloud calls, malformed replies are not logged.
  EXPECT_TRUE(records().empty());
}

TEST_F(RelayTest, CancellationPassesThroughUnlogged) {
  sign_in();
  for (const Relay* relay : RELAYS) {
    SCOPED_TRACE(relay->function);
    model_->push({.text = "never read", .delay = std::chrono::milliseconds(1000)});
    // The call is cancelled after 200 ms, well before its 1000 ms reply arrives; the result says
    // whether the task ended cancelled.
    bool cancelled = run(test_support::cancelled_after(relay->call(relay->request("gpt-4o"), std::nullopt, "M"),
                                                       std::chrono::milliseconds(200)));
    EXPECT_TRUE(cancelled);
  }
  // Cancellation is neither logged as an error nor counted.
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(llm_stats_.empty());
}

// ---- the scripted model ----

namespace sv = quarvo::skyvault;

// Returns the smallest envelope the scripted model accepts for the given function. Any function
// name other than the two relays gets the Gemini shape, with llm_model_name as the last member.
Json valid_envelope(const std::string& function) {
  const Json messages = Json::array({{{"role", "user"}, {"content", "Hi"}}});
  if (function == "generic_relay") {
    return {{"llm_family", "QWEN"}, {"call_params", {{"model", "qwen-max"}, {"messages", messages}}}};
  }
  if (function == "openai_relay") return {{"call_params", {{"model", "gpt-5"}, {"input", "Hi"}}}};
  return {{"model", "gemini-2.5-pro"},
          {"contents", Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", "Hi"}}})}}})},
          {"config", Json::object()},
          {"llm_model_name", "GEMINI_PRO"}};
}

// The status of a relay call that the stand-in refused, or 200.
int relay_status(const std::string& function, const Json& envelope, bool with_token = true,
                 std::string* body = nullptr) {
  try {
    sv::TriggerOptions options;
    // Off means the request carries no bearer token, which the model answers with 401.
    options.use_auth_token = with_token;
    run(sv::trigger_function(function, envelope, std::move(options)));
    return 200;
  } catch (const http::StatusError& e) {
    // The refusal body is copied out only when the caller asks for it.
    if (body) *body = e.body();
    return static_cast<int>(e.status());
  }
}

TEST_F(RelayTest, ScriptedModelRefusesWhatOurClientsWouldNotSend) {
  sign_in();
  // A single queued turn: each refused case below checks that it is still there, so a refusal
  // consumes no turn.
  model_->push({.text = "kept for the valid call"});
  // Without a token the model answers 401.
  EXPECT_EQ(relay_status("generic_relay", valid_envelope("generic_relay"), false), 401);

  // Takes a copy of the envelope, applies one change to it, and returns the copy.
  auto with = [](Json envelope, const std::function<void(Json&)>& change) {
    change(envelope);
    return envelope;
  };
  const Json generic = valid_envelope("generic_relay");
  const Json openai = valid_envelope("openai_relay");
  const Json gemini = valid_envelope("gemini_relay");
  struct Case {
    const char* name;
    std::string function;
    Json envelope;
  };
  // Family names are matched with their exact case ("Qwen" fails). Envelope members must keep
  // their order, and OpenAI envelopes carry no llm_family. Gemini bodies must not hold
  // call_params, need contents and a map for config, and keep llm_model_name last.
  const Case cases[] = {
      {"members out of order", "generic_relay", Json{{"call_params", generic["call_params"]}, {"llm_family", "QWEN"}}},
      {"unknown family", "generic_relay", with(generic, [](Json& e) { e["llm_family"] = "Qwen"; })},
      {"no messages", "generic_relay", with(generic, [](Json& e) { e["call_params"].erase("messages"); })},
      {"model name not text", "generic_relay", with(generic, [](Json& e) { e["llm_model_name"] = nullptr; })},
      {"extra member", "openai_relay", with(openai, [](Json& e) { e["llm_family"] = "OPENAI"; })},
      {"no input", "openai_relay", with(openai, [](Json& e) { e["call_params"].erase("input"); })},
      {"call_params in a Gemini request", "gemini_relay", with(gemini, [](Json& e) { e["call_params"] = {}; })},
      {"no contents", "gemini_relay", with(gemini, [](Json& e) { e.erase("contents"); })},
      {"model name not last", "gemini_relay", with(gemini, [](Json& e) { e["extra"] = 1; })},
      {"config not a map", "gemini_relay", with(gemini, [](Json& e) { e["config"] = "x"; })},
      {"unanswered tool call", "generic_relay",
       with(generic,
            [](Json& e) {
              // Call c2 is never answered, though c1 is and a user message follows.
              e["call_params"]["messages"].push_back(
                  {{"role", "assistant"}, {"tool_calls", {{{"id", "c1"}, {"type", "function"}}, {{"id", "c2"}}}}});
              e["call_params"]["messages"].push_back({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}});
              e["call_params"]["messages"].push_back({{"role", "user"}, {"content", "go on"}});
            })},
      {"stray tool message", "generic_relay",
       with(generic,
            [](Json& e) {
              // A tool message that answers no earlier call.
              e["call_params"]["messages"].push_back({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}});
            })},
      {"function call without output", "openai_relay",
       with(openai,
            [](Json& e) {
              // A function_call item with no matching function_call_output.
              e["call_params"]["input"] = {{{"role", "user"}, {"content", "Hi"}},
                                           {{"type", "function_call"}, {"call_id", "c1"}, {"name", "f"}}};
            })},
      {"output without its call", "openai_relay",
       with(openai,
            [](Json& e) {
              e["call_params"]["input"] = {{{"type", "function_call_output"}, {"call_id", "c9"}, {"output", "x"}}};
            })},
      {"function calls without responses", "gemini_relay",
       with(gemini,
            [](Json& e) {
              // Two function calls, of which only f gets a response, so g stays unanswered.
              e["contents"].push_back(
                  {{"role", "model"},
                   {"parts",
                    {{{"text", nullptr}, {"function_call", {{"name", "f"}}}}, {{"function_call", {{"name", "g"}}}}}}});
              e["contents"].push_back(
                  {{"role", "user"},
                   {"parts", {{{"function_response", {{"name", "f"}, {"response", {{"output", 1}}}}}}}}});
              // Dropping the model name leaves nothing else that could be refused, so the
              // unanswered call is the only reason left.
              e.erase("llm_model_name");
            })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relay_status(c.function, c.envelope), 400);
    EXPECT_EQ(model_->remaining(), 1u);
  }
  // Answered calls pass.
  Json answered = generic;
  // A call followed by its tool message passes.
  answered["call_params"]["messages"].push_back({{"role", "assistant"}, {"tool_calls", {{{"id", "c1"}}}}});
  answered["call_params"]["messages"].push_back({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}});
  // A second turn is queued, so the answered generic call and the Gemini call consume one turn
  // each.
  model_->push({.text = "second"});
  EXPECT_EQ(relay_status("generic_relay", answered), 200);
  EXPECT_EQ(relay_status("gemini_relay", gemini), 200);
  EXPECT_EQ(model_->remaining(), 0u);

  std::string body;
  // With the queue empty the model answers 500 and names the function.
  EXPECT_EQ(relay_status("openai_relay", openai, true, &body), 500);
  EXPECT_NE(body.find("The scripted model has no turn left for openai_relay."), std::string::npos) << body;
  // The 401 call, fifteen refused cases, two accepted calls and this last call make 19; refused
  // requests are recorded too.
  EXPECT_EQ(model_->requests().size(), 19u);
}

TEST_F(RelayTest, ScriptedModelAnswersInEachProvidersShape) {
  sign_in();
  // Calls with object arguments, with raw string arguments and a given id, and with null
  // arguments.
  const std::vector<ScriptedToolCall> calls = {
      {"open_file", {{"path", "a.txt"}}, ""}, {"raw", "not json", "given"}, {"bare", nullptr, ""}};
  auto reply = [&](const std::string& function, ScriptedTurn turn) {
    model_->push(std::move(turn));
    sv::TriggerOptions options;
    options.use_auth_token = true;
    Json answer = run(sv::trigger_function(function, valid_envelope(function), std::move(options)));
    // Only the provider reply inside the function's answer is checked.
    return answer["payload"];
  };
  // The billing a turn carries when no usage is given.
  const Json billing = {{"input_tokens", 10}, {"output_tokens", 5}, {"cost", 0.001}};

  Json chat = reply("generic_relay", {.tool_calls = calls, .text = "Looking"});
  const Json& message = chat["choices"][0]["message"];
  EXPECT_EQ(message["role"], "assistant");
  EXPECT_EQ(message["content"], "Looking");
  ASSERT_EQ(message["tool_calls"].size(), 3u);
  // Without a given id, an id starting with "call_" is generated.
  EXPECT_TRUE(message["tool_calls"][0]["id"].get<std::string>().starts_with("call_"));
  EXPECT_EQ(message["tool_calls"][0]["type"], "function");
  // Object arguments are serialised as compact JSON text.
  EXPECT_EQ(message["tool_calls"][0]["function"], Json({{"name", "open_file"}, {"arguments", R"({"path":"a.txt"})"}}));
  EXPECT_EQ(message["tool_calls"][1]["id"], "given");
  EXPECT_EQ(message["tool_calls"][1]["function"]["arguments"], "not json");
  // Null arguments leave out `arguments` in the chat shape; the OpenAI shape writes "{}" for them
  // instead.
  EXPECT_FALSE(message["tool_calls"][2]["function"].contains("arguments"));
  EXPECT_EQ(chat["choices"][0]["finish_reason"], "tool_calls");
  // The reply echoes the model named in the request.
  EXPECT_EQ(chat["model"], "qwen-max");
  EXPECT_EQ(chat["usage"]["prompt_tokens"], 10);
  EXPECT_EQ(chat["usage"]["completion_tokens"], 5);
  EXPECT_EQ(chat["quarvo_billing"], billing);
  // A turn with tool calls but no text has null content.
  EXPECT_TRUE(reply("generic_relay", {.tool_calls = {calls[0]}})["choices"][0]["message"]["content"].is_null());

  Json response = reply("openai_relay", {.tool_calls = calls, .text = "Looking"});
  const Json& output = response["output"];
  // The text becomes a message item first, followed by one function_call item per tool call,
  // making four items.
  ASSERT_EQ(output.size(), 4u);
  EXPECT_EQ(output[0]["type"], "message");
  EXPECT_EQ(output[0]["content"][0],
            Json({{"type", "output_text"}, {"text", "Looking"}, {"annotations", Json::array()}}));
  EXPECT_EQ(output[1]["type"], "function_call");
  EXPECT_EQ(output[1]["name"], "open_file");
  EXPECT_EQ(output[1]["arguments"], R"({"path":"a.txt"})");
  EXPECT_TRUE(output[1]["call_id"].get<std::string>().starts_with("call_"));
  EXPECT_EQ(output[2]["call_id"], "given");
  EXPECT_EQ(output[3]["arguments"], "{}");
  EXPECT_EQ(response["usage"]["input_tokens"], 10);
  EXPECT_EQ(response["quarvo_billing"], billing);
  // Without text, the output starts directly with the function call.
  EXPECT_EQ(reply("openai_relay", {.tool_calls = {calls[0]}})["output"][0]["type"], "function_call");

  // A null usage gives zero counts in usage_metadata and no billing block.
  Json generated = reply("gemini_relay", {.tool_calls = calls, .text = "Looking", .usage = nullptr});
  const Json& candidate = generated["candidates"][0];
  EXPECT_EQ(candidate["content"]["role"], "model");
  const Json& parts = candidate["content"]["parts"];
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], Json({{"text", "Looking"}}));
  EXPECT_EQ(parts[1]["function_call"], Json({{"name", "open_file"}, {"args", {{"path", "a.txt"}}}}));
  // Only the first function call part carries a thought_signature; the later parts are compared
  // whole and have none.
  EXPECT_TRUE(parts[1]["thought_signature"].is_string());
  // Raw arguments stay a string under `args`, and a given id is kept.
  EXPECT_EQ(parts[2], Json({{"function_call", {{"id", "given"}, {"name", "raw"}, {"args", "not json"}}}}));
  EXPECT_EQ(parts[3], Json({{"function_call", {{"name", "bare"}}}}));
  EXPECT_EQ(candidate["finish_reason"], "STOP");
  EXPECT_EQ(generated["usage_metadata"]["prompt_token_count"], 0);
  EXPECT_TRUE(generated.contains("sdk_http_response"));
  EXPECT_FALSE(generated.contains("quarvo_billing"));
  Json text_only = reply("gemini_relay", {.text = "Done"});
  EXPECT_EQ(text_only["candidates"][0]["content"]["parts"], Json::array({{{"text", "Done"}}}));
  // The default usage's 5 output tokens appear as candidates_token_count.
  EXPECT_EQ(text_only["usage_metadata"]["candidates_token_count"], 5);
  EXPECT_EQ(text_only["quarvo_billing"], billing);
}

}  // namespace
