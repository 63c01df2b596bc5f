// The model request driver with its neighbours replaced by recording doubles
// (the provider adapters and the analytics events are modules of their own);
// checkpoints are the real ones on the test project, and the balance gate is
// the real one against the local cloud.

#include "quarvo/ai/invoke_model.hpp"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/http.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/session_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/cancel_after.hpp"
#include "support/local_cloud.hpp"

namespace qa = quarvo::ai;
using Json = nlohmann::ordered_json;
using quarvo::LlmModel;
using quarvo::MCPAccessPolicy;

namespace {

using aio::run;

// One adapter invocation as the doubles record it, with every argument invoke_model passed.
struct AdapterCall {
  std::string adapter;
  LlmModel model;
  std::string prompt;
  qa::ModelCallParams params;
  std::optional<double> proxy_timeout;
  MCPAccessPolicy policy;
};

class InvokeModelTest : public quarvo::test_support::SessionTest {
 protected:
  using Behaviour = std::function<aio::Task<qa::ReplyPair>(AdapterCall)>;

  void SetUp() override {
    SessionTest::SetUp();
    saved_level_ = quarvo::logger::root()->level();
    quarvo::logger::root()->set_level(spdlog::level::debug);
    // Analytics events carry this user id, which the tests expect at the start of each failover
    // string.
    start_session().auth.user_id = "uid-1";
    qa::claim_checkpoint_for_requests(false);  // the claim belongs to the thread outside tasks
    // The real adapters are copied so TearDown can put them back; the recorder slot is filled by
    // the next call, which returns the previous recorder.
    saved_ = {qa::provider_adapters(), {}};
    saved_.recorder = quarvo::analytics::detail::set_event_recorder(
        [this](const std::string& name, const std::optional<std::string>& user, const Json& params) {
          const std::string who = user.value_or("-");
          // A failover event becomes "user model family count", so one string comparison checks
          // all four of its fields.
          if (name == "qc_model_failover") {
            failovers_.push_back(who + " " + params.at("model_name").get<std::string>() + " " +
                                 params.at("model_family").get<std::string>() + " " +
                                 std::to_string(params.at("fail_count").get<int>()));
          } else if (name == "qc_all_models_fail") {
            all_failed_.push_back(who);
          } else if (name == "qc_low_balance") {
            low_balance_.push_back(who);
          }
        });
    auto& s = qa::provider_adapters();
    // All three adapter slots get the same recording double, labelled so tests can tell which
    // adapter invoke_model chose.
    for (auto [slot, label] : {std::pair{&s.call_generic_llm, "generic"}, std::pair{&s.call_gemini_llm, "gemini"},
                               std::pair{&s.call_openai_llm, "openai"}}) {
      *slot = [this, label = std::string(label)](LlmModel model, std::string prompt, qa::ModelCallParams params,
                                                 std::optional<double> timeout,
                                                 MCPAccessPolicy policy) -> aio::Task<qa::ReplyPair> {
        calls_.push_back({label, model, std::move(prompt), std::move(params), timeout, policy});
        // The loaded-tool scope current at call time; tests check that every request ran in one
        // scope and never in none.
        scopes_.insert(qa::tool_server_catalog::detail::_loaded_tools().get());
        return behave_(calls_.back());  // a copy: the behaviour takes it by value
      };
    }
    // Default: every adapter call answers ["ok"] with one token each way and zero cost.
    behave_ = answer(Json::array({"ok"}));
  }
  void TearDown() override {
    qa::provider_adapters() = saved_.adapters;
    quarvo::analytics::detail::set_event_recorder(saved_.recorder);
    quarvo::logger::root()->set_level(saved_level_);
    SessionTest::TearDown();
  }

  // Each adapter call takes the next behaviour of the list.
  void script(std::vector<Behaviour> steps) {
    steps_ = std::move(steps);
    step_ = 0;
    behave_ = [this](AdapterCall call) {
      // step_ is shared across nested requests, so a behaviour can set it to send a nested call to
      // a chosen step; calls past the list fail.
      size_t i = step_++;
      return i < steps_.size() ? steps_[i](std::move(call)) : fail_task("no more scripted steps");
    };
  }

  // Coroutines take everything by value: the behaviours that start them are temporaries.
  static aio::Task<qa::ReplyPair> fail_task(std::string message) {
    // The throw is inside a coroutine, so it is stored in the task and raised when the task is
    // awaited, not when the behaviour returns it; the co_return is what makes this a coroutine.
    throw std::runtime_error(message);
    co_return qa::ReplyPair{};
  }
  static aio::Task<qa::ReplyPair> answer_task(Json replies) {
    co_return qa::ReplyPair{replies, Json{{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 0.0}}};
  }
  // A relay failure whose cause is the backend's status error.
  static aio::Task<qa::ReplyPair> status_task(long status) {
    // The status error is thrown and caught so throw_with_nested can attach it as the cause of the
    // relay error, the chain _exception_is_402 searches.
    try {
      http::Response r;
      r.status = status;
      r.body = R"({"error":"payment required"})";
      throw http::StatusError(std::move(r));
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Failed to call generic relay"));
    }
    co_return qa::ReplyPair{};
  }
  static Behaviour fail(std::string message) {
    // Each behaviour captures a copy of its argument and starts a new task per call.
    return [message](AdapterCall) { return fail_task(message); };
  }
  static Behaviour answer(Json replies) {
    return [replies](AdapterCall) { return answer_task(replies); };
  }
  static Behaviour relay_status(long status) {
    return [status](AdapterCall) { return status_task(status); };
  }

  struct Saved {
    qa::ProviderAdapters adapters;
    quarvo::analytics::detail::EventRecorder recorder;
  } saved_;
  spdlog::level::level_enum saved_level_ = spdlog::level::info;
  Behaviour behave_;
  std::vector<Behaviour> steps_;
  size_t step_ = 0;
  std::vector<AdapterCall> calls_;
  // Reverts since the test began or since the last reset: each logs one line.
  int reverts() const {
    int n = 0;
    for (const auto& r : records()) {
      if (r.find("Cannot revert to checkpoint: ") != std::string::npos ||
          r.find("Reverting to checkpoint for checkpoint_id '") != std::string::npos) {
        ++n;
      }
    }
    return n - reverts_before_;
  }
  int reverts_before_ = 0;
  // The loaded-tool scope each adapter call ran in (null: none).
  std::set<const void*> scopes_;
  std::vector<std::string> failovers_, all_failed_, low_balance_;
};

// Returns what() of a std::exception or "no error"; an exception of any other type propagates.
std::string error_of(std::function<void()> f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(InvokeModelTest, ThreeFailingModelsRevertAfterEachAndRaiseTheLast) {
  // Claiming the checkpoint makes this request its owner, so its failures revert.
  qa::claim_checkpoint_for_requests();
  script({fail("first"), fail("second"), fail("third")});
  const std::vector<LlmModel> models = {LlmModel::GPT_6_LUNA_HIGH, LlmModel::CLAUDE_HAIKU_5_5,
                                        LlmModel::GEMINI_3_5_FLASH_LITE_HIGH};
  EXPECT_EQ(error_of([&] { run(qa::invoke_model(models, "hello")); }), "third");
  // Four: one after each of the three failed models plus one once all of them have failed.
  EXPECT_EQ(reverts(), 4);
  // fail_count rises by one per failed model, and each string names that model's family.
  EXPECT_EQ(failovers_,
            (std::vector<std::string>{"uid-1 GPT_6_LUNA_HIGH OPENAI 1", "uid-1 CLAUDE_HAIKU_5_5 ANTHROPIC 2",
                                      "uid-1 GEMINI_3_5_FLASH_LITE_HIGH GEMINI 3"}));
  // A single all-models-failed event for the whole request.
  EXPECT_EQ(all_failed_, std::vector<std::string>{"uid-1"});
  EXPECT_TRUE(logged("warning", "LLM call with GPT_6_LUNA_HIGH failed: first"));
  EXPECT_TRUE(logged("warning", "LLM call with GEMINI_3_5_FLASH_LITE_HIGH failed: third"));
  EXPECT_TRUE(logged("error", "All configured LLM models failed."));
  EXPECT_TRUE(logged("info", "Attempting LLM call with model: CLAUDE_HAIKU_5_5 (ANTHROPIC)"));
  // One scope for all attempts of the request, gone once it has ended.
  EXPECT_EQ(scopes_.size(), 1u);
  EXPECT_EQ(scopes_.count(nullptr), 0u);
  EXPECT_EQ(qa::tool_server_catalog::detail::_loaded_tools(), nullptr);
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].adapter, "openai");
  EXPECT_EQ(calls_[1].adapter, "generic");
  EXPECT_EQ(calls_[2].adapter, "gemini");
}

TEST_F(InvokeModelTest, TheFirstAnswerIsReturnedAfterOneFailure) {
  qa::claim_checkpoint_for_requests();
  script({fail("down"), answer(Json::array({"reply"}))});
  Json replies = run(qa::invoke_model({LlmModel::GROK_4_3_HIGH, LlmModel::OR_GROK_4_3_HIGH}, "p"));
  EXPECT_EQ(replies, Json::array({"reply"}));
  EXPECT_EQ(reverts(), 1);
  EXPECT_EQ(failovers_, std::vector<std::string>{"uid-1 GROK_4_3_HIGH XAI 1"});
  EXPECT_TRUE(all_failed_.empty());
}

TEST_F(InvokeModelTest, FailOverRevertsToTheCheckpointCurrentWhenTheAttemptBegan) {
  // The failing attempt's tool writes enough for an automatic checkpoint, then
  // changes one more file and creates another; the next model must start
  // from the files as they were before the attempt.
  namespace cp = quarvo::checkpoints;
  // Baseline files and a checkpoint that the second attempt must see restored.
  write(project_ / "a.txt", "a\n");
  write(project_ / "b.txt", "b\n");
  const std::string before = cp::create_new_checkpoint();
  auto tool_write = [this](const std::string& rel, const std::string& text) {
    cp::add_file_to_checkpoint(rel);
    std::string old = std::filesystem::exists(project_ / rel) ? read(project_ / rel) : "";
    write(project_ / rel, text);
    cp::record_file_change(rel, old, text);
  };
  std::string many;
  // 120 numbered lines that replace the one-line a.txt.
  for (int i = 0; i < 120; ++i) many += std::to_string(i) + "\n";
  std::string automatic;
  std::map<std::string, std::string> seen_by_second;
  script({[&](AdapterCall) -> aio::Task<qa::ReplyPair> {
            tool_write("a.txt", many);
            // Read right after the big write; the test expects it to differ from the checkpoint
            // taken before the attempt.
            automatic = quarvo::get_issue().checkpoint_id.value_or("");
            // These writes come after the automatic checkpoint, so going back only to it would
            // keep them.
            tool_write("b.txt", "half done\n");
            tool_write("c.txt", "new\n");
            return fail_task("attempt fails");
          },
          [&](AdapterCall) -> aio::Task<qa::ReplyPair> {
            for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
              auto p = project_ / name;
              seen_by_second[name] = std::filesystem::exists(p) ? read(p) : "<none>";
            }
            seen_by_second["checkpoint_id"] = quarvo::get_issue().checkpoint_id.value_or("");
            return answer_task(Json::array({"done"}));
          }});
  qa::claim_checkpoint_for_requests();
  EXPECT_EQ(run(qa::invoke_model({LlmModel::GROK_4_3_HIGH, LlmModel::GROK_4_3_LOW}, "p")), Json::array({"done"}));
  EXPECT_NE(automatic, before);
  // c.txt did not exist before, so the revert removes it, and the issue's checkpoint id is back to
  // the one from before the attempt.
  EXPECT_EQ(seen_by_second, (std::map<std::string, std::string>{
                                {"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "<none>"}, {"checkpoint_id", before}}));
  // The line-change count is reset along with the files.
  EXPECT_EQ(quarvo::get_issue().line_change_count, 0);
}

TEST_F(InvokeModelTest, NoModelToTryGivesTheGenericError) {
  qa::claim_checkpoint_for_requests();
  // An empty list tries nothing yet still counts as all failed: one revert and one all-failed
  // event, but no failover.
  EXPECT_EQ(error_of([&] { run(qa::invoke_model({}, "p")); }),
            "No LLM models were provided or all models failed without an explicit exception.");
  EXPECT_EQ(reverts(), 1);
  EXPECT_EQ(all_failed_.size(), 1u);
  EXPECT_TRUE(failovers_.empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(InvokeModelTest, OnlyTheCheckpointOwnerReverts) {
  // A request of a task that owns no checkpoint (summaries, chat) never reverts.
  script({fail("a"), fail("b")});
  EXPECT_EQ(error_of([&] { run(qa::invoke_model({LlmModel::GROK_4_3_HIGH, LlmModel::GROK_4_3_LOW}, "p")); }), "b");
  EXPECT_EQ(reverts(), 0);
  EXPECT_EQ(failovers_.size(), 2u);

  // A request made from inside the owner's request (an MCP search tool) neither.
  qa::claim_checkpoint_for_requests();
  // Moves the baseline so the counts below start from zero.
  reverts_before_ += reverts();
  int nested_reverts = -1;
  script({[this, &nested_reverts](AdapterCall) -> aio::Task<qa::ReplyPair> {
            // The outer behaviour took step 0; setting step_ to 2 skips the unused step 1 so the
            // nested request fails with "inner fails".
            step_ = 2;  // the nested request takes the failing step
            try {
              // The nested failure is swallowed so the outer call can still answer; the revert
              // count is read before returning.
              co_await qa::invoke_model({LlmModel::GROK_4_3_LOW}, "inner");
            } catch (const std::exception&) {
            }
            nested_reverts = reverts();
            co_return qa::ReplyPair{Json::array({"outer"}), Json::object()};
          },
          answer(Json::array({"unused"})), fail("inner fails")});
  EXPECT_EQ(run(qa::invoke_model({LlmModel::GROK_4_3_HIGH}, "outer")), Json::array({"outer"}));
  // The nested request does not own the checkpoint, so its failure reverted nothing even while the
  // claim was held.
  EXPECT_EQ(nested_reverts, 0);
  EXPECT_EQ(reverts(), 0);
}

TEST_F(InvokeModelTest, CancellationAndChatAbortPassWithoutRevert) {
  qa::claim_checkpoint_for_requests();
  script({[](AdapterCall) -> aio::Task<qa::ReplyPair> {
    co_await aio::sleep(std::chrono::seconds(30));
    co_return qa::ReplyPair{};
  }});
  // The adapter sleeps 30 seconds and the request is cancelled after 50 ms; cancelled_after
  // reports whether cancellation took place.
  bool cancelled = run(test_support::cancelled_after(
      qa::invoke_model({LlmModel::GROK_4_3_HIGH, LlmModel::GROK_4_3_LOW}, "p"), std::chrono::milliseconds(50)));
  EXPECT_TRUE(cancelled);
  // The second model was never tried: cancellation is not handled as a model failure.
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(reverts(), 0);
  EXPECT_TRUE(failovers_.empty());
  // The cancelled call still ran in a scope, and that scope was cleared.
  EXPECT_EQ(scopes_.count(nullptr), 0u);
  EXPECT_EQ(qa::tool_server_catalog::detail::_loaded_tools(), nullptr);

  calls_.clear();
  script({[](AdapterCall) -> aio::Task<qa::ReplyPair> {
    // QuarvoAbortChat passes through as it is, and the next model is not tried.
    throw quarvo::QuarvoAbortChat();
    co_return qa::ReplyPair{};
  }});
  EXPECT_THROW(run(qa::invoke_model({LlmModel::GROK_4_3_HIGH, LlmModel::GROK_4_3_LOW}, "p")), quarvo::QuarvoAbortChat);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(reverts(), 0);
  EXPECT_TRUE(failovers_.empty());
}

TEST_F(InvokeModelTest, RepliesAreValidatedAgainstTheReplyModel) {
  qa::claim_checkpoint_for_requests();
  qa::ModelCallParams params;
  params.response_format = &quarvo::Questions::record_type();
  // The first reply has questions as a string and the second is a string that is not JSON, so both
  // fail validation; the third matches.
  script({answer(Json::array({Json{{"questions", "not a list"}}})), answer(Json::array({"{not json"})),
          answer(Json::array({Json{{"questions", Json::array({"why?"})}}}))});
  Json replies =
      run(qa::invoke_model({LlmModel::GROK_4_3_HIGH, LlmModel::GROK_4_3_MEDIUM, LlmModel::GROK_4_3_LOW}, "p", params));
  EXPECT_EQ(replies[0]["questions"][0], "why?");
  // Two failed models, two reverts; the success adds none.
  EXPECT_EQ(reverts(), 2);
  EXPECT_TRUE(logged("error", "Failed to decode JSON from LLM response: "));
  EXPECT_TRUE(logged("warning", "LLM call with GROK_4_3_MEDIUM failed: LLM response was not valid JSON."));
  // Every model received the same reply model.
  for (const auto& call : calls_) EXPECT_EQ(call.params.response_format, params.response_format);

  // No reply model, or an empty list: returned unchanged.
  script({answer(Json::array())});
  EXPECT_EQ(run(qa::invoke_model({LlmModel::GROK_4_3_HIGH}, "p", params)), Json::array());
}

TEST_F(InvokeModelTest, A402IsRetriedOnceAfterATopUp) {
  // The real balance gate against the local cloud: a signed-in user with a
  // saved card and automatic top-up on, whose balance is below the trigger.
  ::test_support::cloud_peers();
  ::test_support::FunctionsStandIn functions;
  // A real sign-up against the local cloud supplies the token and user id the balance gate uses.
  auto& auth = quarvo::get_state().auth;
  auto account = ::test_support::sign_up(::test_support::unique_email("gate"));
  auth.skyvault_id_token = account["idToken"].get<std::string>();
  auth.user_id = account["localId"].get<std::string>();
  const std::string uid = *auth.user_id;
  functions.save_card(uid);
  // Overwrites the balance field of the user's billing document.
  auto set_balance = [&](const char* micros) {
    auto fields = ::test_support::read_document("billing/" + uid).value()["fields"];
    fields["balance_musd"] = Json{{"integerValue", micros}};
    fields.erase("last_auto_charge_at");  // outside the cooldown of the last top-up
    ::test_support::write_document("billing/" + uid, fields);
  };
  auto& settings = quarvo::get_state().user_settings;
  settings["balance"] = Json{{"auto_charge", true}, {"charge_amount", 10.0}, {"trigger_balance", 2.0}};
  // Each take_payment call recorded by functions counts as one top-up.
  auto top_ups = [&] { return functions.calls("take_payment").size(); };

  // Granted: one top-up, then the same model runs again and answers.
  set_balance("1000000");
  // The first attempt gets a 402; the gate tops up once and the same model is called again.
  script({relay_status(402), answer(Json::array({"paid"}))});
  EXPECT_EQ(run(qa::invoke_model({LlmModel::GROK_4_3_HIGH}, "p")), Json::array({"paid"}));
  EXPECT_EQ(top_ups(), 1u);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].model, LlmModel::GROK_4_3_HIGH);
  EXPECT_TRUE(logged("info", "Detected HTTP 402 from LLM proxy: attempting top-up"));
  EXPECT_TRUE(logged("info", "Top-up succeeded; retrying LLM call once"));

  // A second 402 after the top-up is that model's failure; the gate is asked once per model.
  set_balance("1000000");
  calls_.clear();
  // Model one: 402, top-up, 402 again, which fails that model; model two answers without another
  // top-up, giving three calls and one new top-up.
  script({relay_status(402), relay_status(402), answer(Json::array({"next model"}))});
  EXPECT_EQ(run(qa::invoke_model({LlmModel::GROK_4_3_HIGH, LlmModel::GROK_4_3_LOW}, "p")), Json::array({"next model"}));
  EXPECT_EQ(top_ups(), 2u);
  EXPECT_EQ(calls_.size(), 3u);

  // Refused (automatic top-up off, balance below the minimum): the red line,
  // the low-balance event, and the model fails with the insufficient-balance error.
  settings["balance"]["auto_charge"] = false;
  // With automatic top-up off the gate refuses, so the 402 is not retried.
  set_balance("100000");
  script({relay_status(402)});
  std::exception_ptr error;
  try {
    run(qa::invoke_model({LlmModel::GROK_4_3_HIGH}, "p"));
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error_of([&] { std::rethrow_exception(error); }), "Insufficient balance, unable to continue.");
  EXPECT_TRUE(qa::detail::_exception_is_402(error));  // the 402 stays reachable as the cause
  EXPECT_EQ(low_balance_, std::vector<std::string>{uid});
  // No payment is taken on a refusal.
  EXPECT_EQ(top_ups(), 2u);
  EXPECT_TRUE(logged("warning", "Auto top-up failed; aborting due to insufficient balance"));
  // The refusal message is printed in red with a leading newline.
  bool red = false;
  for (const auto& line : lines())
    red |= line.text == "\nInsufficient balance, unable to continue." && line.style == "red";
  EXPECT_TRUE(red);

  // A gate that raises (a hand-edited setting that is not a number) counts as a refusal.
  settings["balance"]["trigger_balance"] = "two";
  // A trigger that is not a number makes the gate throw; the throw is logged and handled like a
  // refusal, emitting a second low-balance event.
  script({relay_status(402)});
  EXPECT_EQ(error_of([&] { run(qa::invoke_model({LlmModel::GROK_4_3_HIGH}, "p")); }),
            "Insufficient balance, unable to continue.");
  EXPECT_TRUE(
      logged("warning",
             "ensure_balance raised an exception: The automatic top-up setting 'trigger_balance' is not a number."));
  EXPECT_EQ(low_balance_.size(), 2u);
}

TEST(Exception402, FindsTheStatusAlongTheCauses) {
  auto status_error = [](long status) {
    http::Response r;
    r.status = status;
    return std::make_exception_ptr(http::StatusError(std::move(r)));
  };
  // Rethrows inner inside a catch so throw_with_nested builds a runtime_error whose nested cause
  // is inner, then captures it; the final return is never reached.
  auto wrap = [](std::exception_ptr inner, const char* message) {
    try {
      try {
        std::rethrow_exception(inner);
      } catch (...) {
        std::throw_with_nested(std::runtime_error(message));
      }
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool expected;
  };
  // A 402 is found at any depth of nesting; another status, no status, a non-std exception and a
  // null pointer all give false.
  const Case cases[] = {
      {"the status error itself", status_error(402), true},
      {"one link down", wrap(status_error(402), "relay"), true},
      {"two links down", wrap(wrap(status_error(402), "relay"), "adapter"), true},
      {"another status", wrap(status_error(500), "relay"), false},
      {"no status at all", std::make_exception_ptr(std::runtime_error("x")), false},
      {"not a std::exception", std::make_exception_ptr(42), false},
      {"nothing", std::exception_ptr(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(qa::detail::_exception_is_402(c.error), c.expected) << c.name;
}

TEST_F(InvokeModelTest, EachFamilyGoesToItsAdapterWithItsOwnCleaning) {
  // The explicit length 25 keeps the embedded NUL: "say " is 4, the marker 13, "hi" 2, the NUL 1
  // and "there" 5.
  const std::string prompt = std::string("say <|endoftext|>hi\0there", 25);
  struct Case {
    LlmModel model;
    bool use_generic;
    std::string adapter;
    std::string prompt;
  };
  // The openai-style cleaning drops the marker but keeps the NUL, 12 characters; the gemini
  // cleaning below drops the NUL and keeps the marker.
  const std::string openai_clean = std::string("say hi\0there", 12);
  const std::string gemini_clean = "say <|endoftext|>hithere";
  // With use_generic true every family goes to the generic adapter and gets the openai-style
  // cleaning.
  const Case cases[] = {
      {LlmModel::GPT_6_LUNA_HIGH, false, "openai", openai_clean},
      {LlmModel::GEMINI_3_5_FLASH_LITE_HIGH, false, "gemini", gemini_clean},
      {LlmModel::CLAUDE_HAIKU_5_5, false, "generic", openai_clean},
      {LlmModel::GROK_4_3_HIGH, false, "generic", openai_clean},
      {LlmModel::OR_MIMO_2_6_PRO, false, "generic", openai_clean},
      {LlmModel::GPT_6_LUNA_HIGH, true, "generic", openai_clean},
      {LlmModel::GEMINI_3_5_FLASH_LITE_HIGH, true, "generic", openai_clean},
  };
  for (const auto& c : cases) {
    calls_.clear();
    // The timeout of 42.0 and the access policy must reach the adapter unchanged.
    run(qa::invoke_model({c.model}, prompt, std::nullopt, 42.0, c.use_generic, false,
                         MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].adapter, c.adapter) << quarvo::name(c.model);
    EXPECT_EQ(calls_[0].prompt, c.prompt) << quarvo::name(c.model);
    EXPECT_EQ(calls_[0].proxy_timeout, 42.0);
    EXPECT_EQ(calls_[0].policy, MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION);
  }

  // A prompt that already closes the history goes unchanged to every adapter.
  qa::ModelCallParams params;
  // The last message is a user message equal to the prompt, so no adapter cleans the prompt.
  params.messages =
      Json::array({Json{{"role", "assistant"}, {"content", "earlier"}}, Json{{"role", "user"}, {"content", prompt}}});
  for (const auto& c : cases) {
    calls_.clear();
    run(qa::invoke_model({c.model}, prompt, params, std::nullopt, c.use_generic));
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].prompt, prompt) << quarvo::name(c.model);
  }
}

TEST(HistoryCurrentPrompt, OnlyAMatchingLastUserMessageCounts) {
  struct Case {
    const char* name;
    std::optional<Json> messages;
    bool expected;
  };
  // Only a last message that is a user map whose content equals the prompt counts; a trailing
  // space is enough to miss.
  const Case cases[] = {
      {"no history", std::nullopt, false},
      {"empty", Json::array(), false},
      {"matching user message", Json::array({Json{{"role", "user"}, {"content", "p"}}}), true},
      {"last is the assistant's",
       Json::array({Json{{"role", "user"}, {"content", "p"}}, Json{{"role", "assistant"}, {"content", "p"}}}), false},
      {"one character off", Json::array({Json{{"role", "user"}, {"content", "p "}}}), false},
      {"not a map", Json::array({"p"}), false},
  };
  for (const auto& c : cases) {
    qa::ModelCallParams params;
    params.messages = c.messages;
    EXPECT_EQ(qa::detail::_history_current_prompt(params, "p").has_value(), c.expected) << c.name;
  }
}

TEST(McpToolLoader, AddsTheLoaderToolsOnceToAnOfferedList) {
  using Tools = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<Tools> tools;
    std::optional<Tools> expected;
  };
  // nullopt stays nullopt; otherwise the loader tools are appended after the existing names,
  // skipping names already present and folding repeats.
  const Case cases[] = {
      {"no tools", std::nullopt, std::nullopt},
      {"empty", Tools{}, qa::MCP_LOADER_TOOLS},
      {"one already there", Tools{"open_document", "seek_server_assets", "folder_contents"},
       Tools{"open_document", "seek_server_assets", "folder_contents", "seek_server_capabilities",
             "enable_server_capability", "open_server_asset"}},
      {"repeats folded", Tools{"a", "a"},
       Tools{"a", "seek_server_capabilities", "seek_server_assets", "enable_server_capability", "open_server_asset"}},
  };
  for (const auto& c : cases) {
    qa::ModelCallParams params;
    params.tools = c.tools;
    qa::detail::_enable_mcp_tool_loader(params);
    EXPECT_EQ(params.tools, c.expected) << c.name;
  }
}

TEST_F(InvokeModelTest, TheCallersParametersAreLeftAlone) {
  qa::ModelCallParams params;
  params.tools = std::vector<std::string>{"open_document"};
  // The sixth argument true adds the loader tools: the adapter gets open_document plus four, while
  // the caller's list keeps its single entry.
  run(qa::invoke_model({LlmModel::GROK_4_3_HIGH}, "p", params, std::nullopt, false, true));
  EXPECT_EQ(params.tools, std::vector<std::string>{"open_document"});
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].params.tools->size(), 5u);
}

// Prompts of an exact token count: "a" then " a" pieces, one token each.
std::string prompt_of(size_t tokens) {
  // A count below one still gives "a", a one-token prompt; otherwise the text is "a" plus tokens−1
  // pieces of " a".
  std::string text = "a";
  text.reserve(tokens * 2);
  for (size_t i = 1; i < tokens; ++i) text += " a";
  return text;
}

TEST_F(InvokeModelTest, ModelsWhoseWindowThePromptWouldCrowdAreSkipped) {
  // GROK_4_7_HIGH has a window of 500000 tokens: the threshold is 350000.
  EXPECT_FALSE(qa::detail::_should_skip_for_headroom(prompt_of(350000), LlmModel::GROK_4_7_HIGH));
  EXPECT_TRUE(qa::detail::_should_skip_for_headroom(prompt_of(350001), LlmModel::GROK_4_7_HIGH));
  EXPECT_TRUE(logged("info",
                     "Skipping model GROK_4_7_HIGH: prompt 350001 > threshold 350000 (context 500000, "
                     "Headroom: 30%)"));
  // Past the whole window the log names the context size instead of the threshold.
  EXPECT_TRUE(qa::detail::_should_skip_for_headroom(prompt_of(500001), LlmModel::GROK_4_7_HIGH));
  EXPECT_TRUE(logged("info", "Skipping model GROK_4_7_HIGH: prompt 500001 exceeds context 500000 (Headroom: 30%)"));

  // Skipped models are no failures: with every model skipped the request ends as an empty list does.
  qa::claim_checkpoint_for_requests();
  // Skipped models get no adapter call and no failover event, so the request ends with the generic
  // error and the single final revert.
  EXPECT_EQ(error_of([&] { run(qa::invoke_model({LlmModel::GROK_4_7_HIGH}, prompt_of(350001))); }),
            "No LLM models were provided or all models failed without an explicit exception.");
  EXPECT_EQ(reverts(), 1);
  EXPECT_TRUE(failovers_.empty());
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
