/*
 * Tests LiveContext, the session record grouped into project, auth, usage, workflow and chat
 * sections, among other fields. They also cover its process-wide registration through init_state
 * and the get_* accessors. The checks cover the defaults of a new record, that creating one writes
 * nothing to the project or home folders, and that two records share no containers. They also
 * check that project_root is the working directory at construction and that getters throw until a
 * non-null record is registered. Finally, a second registration throws and keeps the first, and
 * getters return references into the registered record.
 */
#include "quarvo/state.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "quarvo/session_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using namespace quarvo;

using StateTest = quarvo::test_support::SessionTest;

// Fails the test if fn returns normally, otherwise compares the message; an exception of another
// type is not caught here and escapes to the test.
void expect_runtime_error(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST_F(StateTest, NewRecordHoldsTheDefaultsAndTouchesNoFile) {
  // Built but not registered; the getters are not used in this test.
  auto ctx = std::make_shared<LiveContext>();
  EXPECT_EQ(ctx->project.project_root, project_);
  EXPECT_EQ(ctx->project.project_config, std::nullopt);
  EXPECT_TRUE(ctx->project.project_files.empty());
  EXPECT_TRUE(ctx->project.ignore.empty());
  EXPECT_EQ(ctx->auth.skyvault_id_token, std::nullopt);
  EXPECT_EQ(ctx->auth.user_email, std::nullopt);
  EXPECT_EQ(ctx->usage.input_tokens, 0);
  EXPECT_EQ(ctx->usage.output_tokens, 0);
  EXPECT_EQ(ctx->usage.session_cost, 0.0);
  EXPECT_EQ(ctx->usage.total_dev_time, 0.0);
  EXPECT_EQ(ctx->usage.last_auto_charge_time, std::nullopt);
  EXPECT_EQ(ctx->workflow.input_mode, InputMode::COMMAND);
  EXPECT_EQ(ctx->workflow.workflow_mode, "goal");
  EXPECT_EQ(to_json(ctx->workflow.issue), to_json(Issue{}));
  EXPECT_EQ(ctx->workflow.issue.checkpoint_id, std::nullopt);
  EXPECT_EQ(ctx->workflow.epic, std::nullopt);
  EXPECT_EQ(ctx->workflow.last_goal, std::nullopt);
  EXPECT_EQ(ctx->workflow.goal_status, std::nullopt);
  EXPECT_FALSE(ctx->workflow.current_goal_task);
  EXPECT_FALSE(ctx->workflow.epic_input_restoration_owned);
  EXPECT_EQ(ctx->chat.thinking_level, ThinkingLevel::DEFAULT);
  EXPECT_FALSE(ctx->chat.current_chat_task);
  EXPECT_FALSE(ctx->tasks.auto_login_task);
  EXPECT_FALSE(ctx->tasks.current_tool_server_settings_task);
  EXPECT_TRUE(ctx->cli_options.is_object() && ctx->cli_options.empty());
  EXPECT_TRUE(ctx->user_settings.is_object() && ctx->user_settings.empty());
  EXPECT_TRUE(ctx->command_ref.empty());
  EXPECT_TRUE(ctx->mcp_servers.is_object() && ctx->mcp_servers.empty());
  EXPECT_TRUE(ctx->mcp_tool_registry.empty());
  EXPECT_TRUE(ctx->mcp_resource_cache.empty());
  EXPECT_TRUE(ctx->mcp_diagnostics.empty());
  EXPECT_TRUE(ctx->mcp_server_status.empty());
  EXPECT_TRUE(ctx->mcp_pending_servers.empty());
  EXPECT_FALSE(ctx->tool_server_settings_loaded);
  EXPECT_EQ(ctx->tui, nullptr);
  EXPECT_EQ(ToolServerLinkManager::SHUTDOWN_TIMEOUT_SECONDS, 5.0);

  // Both folders are still empty afterwards, so creating a record writes nothing to either.
  EXPECT_TRUE(fs::is_empty(project_));
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(StateTest, TwoRecordsShareNothing) {
  LiveContext a;
  LiveContext b;
  a.workflow.approved_shell_commands.insert("ls -la");
  a.chat.dialogue_memory.push_back({{"role", "user"}, {"content", "hi"}});
  a.workflow.issue.yolo = true;
  a.workflow.issue.user_lists.focus.push_back("src/**");
  a.mcp_server_status["srv"]["connection"] = "pending";
  a.project.project_files.push_back("src/main.cpp");
  a.cli_options["goal"] = "goal.md";

  EXPECT_TRUE(b.workflow.approved_shell_commands.empty());
  EXPECT_TRUE(b.chat.dialogue_memory.empty());
  EXPECT_FALSE(b.workflow.issue.yolo);
  // The default focus list is the single pattern "**", and b keeps it while a's pushes go to a's
  // own list.
  EXPECT_EQ(b.workflow.issue.user_lists.focus, std::vector<std::string>{"**"});
  EXPECT_TRUE(b.mcp_server_status.empty());
  EXPECT_TRUE(b.project.project_files.empty());
  EXPECT_TRUE(b.cli_options.empty());
  // Each record owns its own link manager object rather than sharing one.
  EXPECT_NE(&a.tool_server_link_manager, &b.tool_server_link_manager);
}

TEST_F(StateTest, ProjectRootIsTheWorkingDirectoryAtCreation) {
  fs::create_directories(root_ / "other");
  // The working directory is switched only around the construction, and project_root is compared
  // after switching back, so it was captured when the record was made.
  fs::current_path(root_ / "other");
  LiveContext ctx;
  fs::current_path(project_);
  EXPECT_EQ(ctx.project.project_root, root_ / "other");

  // Any field can be given at creation.
  LiveContext named{.project = {.project_root = "/srv/app"}, .tool_server_settings_loaded = true};
  EXPECT_EQ(named.project.project_root, "/srv/app");
  EXPECT_TRUE(named.tool_server_settings_loaded);
  EXPECT_EQ(named.workflow.workflow_mode, "goal");
}

TEST_F(StateTest, GettersFailUntilARecordIsRegistered) {
  const std::string unset = "Session state has not been initialized.";
  auto expect_all_unset = [&] {
    expect_runtime_error([] { get_state(); }, unset);
    expect_runtime_error([] { get_project_state(); }, unset);
    expect_runtime_error([] { get_chat_state(); }, unset);
    expect_runtime_error([] { get_workflow_state(); }, unset);
    expect_runtime_error([] { get_issue(); }, unset);
  };
  expect_all_unset();
  // A null pointer is accepted without error and leaves the state unset.
  init_state(nullptr);  // registers nothing
  expect_all_unset();

  auto ctx = std::make_shared<LiveContext>();
  init_state(ctx);
  EXPECT_EQ(&get_state(), ctx.get());
}

TEST_F(StateTest, SecondRegistrationFailsAndKeepsTheFirst) {
  auto first = std::make_shared<LiveContext>();
  init_state(first);
  // After a registration, any further init_state throws, even with nullptr.
  expect_runtime_error([] { init_state(std::make_shared<LiveContext>()); },
                       "Session state has already been initialized.");
  expect_runtime_error([] { init_state(nullptr); }, "Session state has already been initialized.");
  EXPECT_EQ(&get_state(), first.get());
}

TEST_F(StateTest, GettersHandOutTheRegisteredRecordItself) {
  auto ctx = std::make_shared<LiveContext>();
  init_state(ctx);
  // Each getter returns a reference, so both calls give the same address, and a write through
  // get_workflow_state is visible through get_state.
  EXPECT_EQ(&get_workflow_state(), &get_workflow_state());
  get_workflow_state().last_goal = "add a parser";
  EXPECT_EQ(get_state().workflow.last_goal, "add a parser");
  EXPECT_EQ(&get_project_state(), &ctx->project);
  EXPECT_EQ(&get_chat_state(), &ctx->chat);
  EXPECT_EQ(&get_issue(), &ctx->workflow.issue);
}

}  // namespace
