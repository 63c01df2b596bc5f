// The code-writing step against the local cloud's scripted model: what its
// request carries, the model's file edits landing on disk, and the deletion
// scope holding for the length of the request only.

#include "quarvo/author_source.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/ai/tools/remove_document.hpp"
#include "quarvo/reply_shapes.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/scripted_model.hpp"

namespace as = quarvo::author_source;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Paths = std::vector<std::string>;
using quarvo::LlmPurpose;
using quarvo::ThinkingLevel;
using test_support::ScriptedToolCall;
using test_support::ScriptedTurn;

namespace {

// Runs the code-writing step end to end against a scripted model in the local cloud and checks
// three things: what the first model request carries, that the model's store and remove tool calls
// change files on disk, and that the plan's deletion list limits removals only while the step
// runs. Each test queues scripted turns on model_ before calling author_source. AdapterTap wraps
// the provider adapter hooks to record each model call. SetUp writes three files and an issue
// whose plan authorizes deleting old.py only. REFUSED is the exact tool reply the tests search for
// when a removal falls outside the list in force.
const std::string REFUSED = "This file cannot be deleted because the plan does not specify that it should be deleted.";

// One model call as the provider adapter received it.
struct AdapterCall {
  quarvo::LlmModel model;
  Paths tools;
  // Compared by address with the record type the step asks the reply to follow.
  const quarvo::RecordType* response_format;
  // Compared with the policy the step requests, to show which kind of MCP access the model was
  // given.
  quarvo::MCPAccessPolicy policy;
};

// While it lives, every provider adapter call is recorded, then made as usual.
class AdapterTap {
 public:
  // The current adapter table is copied first so the destructor can put it back. Each of the three
  // hooks is then replaced by a lambda that captures the previous function by value, so the call
  // is recorded and then forwarded with its result unchanged.
  AdapterTap() : saved_(quarvo::ai::provider_adapters()) {
    auto& adapters = quarvo::ai::provider_adapters();
    for (auto* slot : {&adapters.call_generic_llm, &adapters.call_gemini_llm, &adapters.call_openai_llm}) {
      *slot = [this, real = *slot](quarvo::LlmModel model, std::string prompt, quarvo::ai::ModelCallParams params,
                                   std::optional<double> timeout, quarvo::MCPAccessPolicy policy) {
        // A call made without a tool list is stored with an empty list, so the comparisons with
        // expected tool paths still work.
        calls.push_back({model, params.tools.value_or(Paths{}), params.response_format, policy});
        return real(std::move(model), std::move(prompt), std::move(params), timeout, policy);
      };
    }
  }
  // Restoring the saved table keeps later tests on the unwrapped adapters. Copying is deleted
  // because the installed lambdas point at this object: a copy's calls would stay empty, and its
  // destructor would restore the table a second time.
  ~AdapterTap() { quarvo::ai::provider_adapters() = saved_; }
  AdapterTap(const AdapterTap&) = delete;
  AdapterTap& operator=(const AdapterTap&) = delete;

  std::vector<AdapterCall> calls;

 private:
  quarvo::ai::ProviderAdapters saved_;
};

// Builds one scripted call to the remove_document tool for the given path.
ScriptedToolCall remove(const std::string& path) {
  return {.name = "remove_document", .arguments = {{"filepath", path}}};
}

// Builds the final scripted turn: a closing_reply call whose deltas the step returns as its
// result, as the first test checks.
ScriptedTurn closing(Json deltas) {
  return {.tool_calls = {{.name = "closing_reply", .arguments = {{"deltas", std::move(deltas)}}}}};
}

class AuthorSourceCloudTest : public quarvo::test_support::ScriptedCloudTest {
 protected:
  // The project lists all three files and the issue names only src/app.py, but the proposal
  // authorizes deleting old.py. That makes keep.py the file whose removal must be refused while
  // the step runs.
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    sign_in();
    quarvo::ai::tools::register_builtin_tools();
    for (const auto& [path, text] : FILES) {
      fs::create_directories((project_ / path).parent_path());
      write(project_ / path, text);
    }
    quarvo::get_project_state().project_files = {"src/app.py", "old.py", "keep.py"};
    quarvo::Issue& issue = quarvo::get_workflow_state().issue = {.goal = "Greet the world", .files = {"src/app.py"}};
    issue.proposal = quarvo::Proposal{.text = "Print a greeting; drop old.py.", .remove_documents = {"old.py"}};
  }
  bool exists(const std::string& path) const { return fs::exists(project_ / path); }
  // Rewrites each file's starting text so that table-driven cases can run one after another even
  // after an earlier case deleted or changed files.
  void restore_files() {
    for (const auto& [path, text] : FILES) write(project_ / path, text);
  }
  // The text of the model's second request, which carries the results of the first turn's tools.
  std::string tool_results() const {
    // Requests are recorded in order, and index 1 is the turn sent after the tools ran. This
    // returns empty text when there are fewer than two requests or the second has no plain text,
    // so a find() on it fails the check instead of crashing.
    auto requests = model_->requests();
    return requests.size() > 1 && requests[1].plain_text ? *requests[1].plain_text : "";
  }

  const std::vector<std::pair<std::string, std::string>> FILES = {
      {"src/app.py", "print('old')\n"}, {"old.py", "x = 1\n"}, {"keep.py", "y = 2\n"}};
};

// The first turn writes src/app.py, removes old.py (authorized) and keep.py (not in the plan). The
// second turn closes with the deltas, which the step must return unchanged.
TEST_F(AuthorSourceCloudTest, GoalRequestWritesFilesAndDeletesOnlyWhatThePlanNames) {
  AdapterTap tap;
  const Json deltas = Json::array({{{"filepath", "src/app.py"}, {"deleted", false}, {"explanation", "Greets."}},
                                   {{"filepath", "old.py"}, {"deleted", true}, {"explanation", "Unused."}}});
  model_->push({.tool_calls = {{.name = "store_document",
                                .arguments = {{"filepath", "src/app.py"}, {"contents", "print('hello, world')\n"}}},
                               remove("old.py"),
                               remove("keep.py")}});
  model_->push(closing(deltas));

  // Converting both sides to the unordered json type makes the comparison ignore the key order
  // inside each delta.
  EXPECT_EQ(nlohmann::json(aio::run(as::author_source())), nlohmann::json(deltas));
  EXPECT_EQ(read(project_ / "src/app.py"), "print('hello, world')\n");
  EXPECT_FALSE(exists("old.py"));
  EXPECT_TRUE(exists("keep.py"));
  // Both removal outcomes show up in the tool results that the second request sends back to the
  // model.
  EXPECT_NE(tool_results().find(REFUSED), std::string::npos);
  EXPECT_NE(tool_results().find("Successfully deleted file: old.py"), std::string::npos);

  // One model, offered the step's tools and the MCP loaders, under the mutating policy.
  ASSERT_EQ(tap.calls.size(), 1u);
  // The expected list is the step's own tools followed by the MCP loaders. The order matters
  // because vector equality compares position by position.
  Paths tools = as::AUTHOR_SOURCE_TOOLS;
  tools.insert(tools.end(), quarvo::ai::MCP_LOADER_TOOLS.begin(), quarvo::ai::MCP_LOADER_TOOLS.end());
  EXPECT_EQ(tap.calls[0].tools, tools);
  // With no override, no subtask and no family on the issue, the first model of the default
  // catalog for this purpose is expected.
  EXPECT_EQ(tap.calls[0].model, quarvo::ai::get_engine_catalog(LlmPurpose::AUTHOR_SOURCE).front());
  EXPECT_EQ(tap.calls[0].response_format, &quarvo::GoalDeltas::record_type());
  EXPECT_EQ(tap.calls[0].policy, quarvo::MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION);
  const std::string wire = *model_->requests().at(0).plain_text;
  // Each tool name must appear quoted in the serialized first request.
  for (const auto& tool : tools) EXPECT_NE(wire.find("\"" + tool + "\""), std::string::npos) << tool;
  // The newline appears escaped because the prompt sits inside a JSON string in the wire text.
  EXPECT_NE(wire.find("# Files Authorized for Deletion\\n- old.py"), std::string::npos);

  // Outside the request deletion is not limited again.
  EXPECT_EQ(quarvo::ai::tools::remove_document({{"filepath", "keep.py"}}), "Successfully deleted file: keep.py");
}

TEST_F(AuthorSourceCloudTest, ScopeAndModelListFollowTheModeTheSubtaskAndTheLevel) {
  struct Case {
    const char* name;
    std::string mode;
    std::optional<Json> subtask;
    std::optional<as::ThinkingChoice> thinking_override;
    std::optional<quarvo::LlmFamily> family;
    bool old_deleted, keep_deleted;
    ThinkingLevel level;
  };
  // This subtask's remove_documents names keep.py only, so old.py must survive even though the
  // plan authorizes it. Its dev_time of 20 raises thinking to MORE.
  const Json subtask = {{"task_id", "ST-1"},
                        {"instructions", "Remove keep.py."},
                        {"dev_time", 20},
                        {"modify_files", {"src/app.py"}},
                        {"remove_documents", {"keep.py"}}};
  // Case two: a subtask with no deletion list deletes nothing, and the text override "fast" gives
  // FAST. Case three: in epic mode both removals succeed, and the GEMINI family narrows the
  // catalog the model is taken from.
  const Case cases[] = {
      {"a subtask deletes its own files only", "goal", subtask, std::nullopt, std::nullopt, false, true,
       ThinkingLevel::MORE},
      {"a subtask without a deletion list deletes nothing", "goal", Json{{"instructions", "Tidy up."}},
       std::string("fast"), std::nullopt, false, false, ThinkingLevel::FAST},
      {"outside goal mode nothing is limited", "epic", std::nullopt, ThinkingLevel::MAX, quarvo::LlmFamily::GEMINI,
       true, true, ThinkingLevel::MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore_files();
    quarvo::get_workflow_state().workflow_mode = c.mode;
    // The family is set on the issue, so each case assigns it to avoid carrying the previous
    // case's value.
    quarvo::get_workflow_state().issue.llm_family = c.family;
    // The tap is created inside the loop so that calls holds only this case's model call.
    AdapterTap tap;
    model_->push({.tool_calls = {remove("old.py"), remove("keep.py")}});
    model_->push(closing(Json::array()));

    // An empty deltas array in the closing turn gives an empty result.
    EXPECT_TRUE(aio::run(as::author_source(c.subtask, c.thinking_override)).empty());
    EXPECT_EQ(exists("old.py"), !c.old_deleted);
    EXPECT_EQ(exists("keep.py"), !c.keep_deleted);
    ASSERT_EQ(tap.calls.size(), 1u);
    std::optional<quarvo::ai::FamilyName> family;
    if (c.family) family = quarvo::ai::FamilyName(*c.family);
    // The expected model is the first entry of the catalog for this case's level and family.
    EXPECT_EQ(tap.calls[0].model, quarvo::ai::get_engine_catalog(LlmPurpose::AUTHOR_SOURCE, c.level, family).front());
    EXPECT_EQ(tap.calls[0].tools.size(), as::AUTHOR_SOURCE_TOOLS.size() + quarvo::ai::MCP_LOADER_TOOLS.size());
    // Both scripted turns must be consumed.
    EXPECT_EQ(model_->remaining(), 0u);
  }
}

TEST_F(AuthorSourceCloudTest, FailedRequestLeavesTheScopeThatWasInForce) {
  // This outer scope authorizes only keep.py. The step installs its own scope from the plan
  // (old.py) and must restore this one on the way out, even when it throws.
  quarvo::ai::tools::goal_deletion_authorization outer(Json::array({"keep.py"}));
  // No turn is scripted: every model of the list fails.
  EXPECT_ANY_THROW(aio::run(as::author_source()));
  // At least one request was sent, so the failure came from the model calls and not from building
  // the prompt.
  EXPECT_FALSE(model_->requests().empty());
  // The outer scope, not the plan's, is in force again.
  EXPECT_EQ(quarvo::ai::tools::remove_document({{"filepath", "old.py"}}), REFUSED);
  EXPECT_EQ(quarvo::ai::tools::remove_document({{"filepath", "keep.py"}}), "Successfully deleted file: keep.py");
}

TEST_F(AuthorSourceCloudTest, APromptThatCannotBeBuiltFailsBeforeAnyModelCall) {
  // The subtask has no instructions, so building the prompt throws. No request is sent and old.py
  // is still there.
  EXPECT_ANY_THROW(aio::run(as::author_source(Json{{"modify_files", {"src/app.py"}}})));
  EXPECT_TRUE(model_->requests().empty());
  EXPECT_TRUE(exists("old.py"));
}

}  // namespace
