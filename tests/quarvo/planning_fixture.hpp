#pragma once

// A signed-in session with a small project (files and stored summaries) and
// the local cloud's scripted model, for the planning steps: what a step's
// relay request carries (model, tools, reply model, prompt) and what comes back.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "quarvo/ai/closing_reply_blueprint.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/engine_catalog.hpp"
#include "quarvo/issue_record.hpp"
#include "quarvo/make_document_roster.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "quarvo/summaries_fixture.hpp"
#include "support/scripted_model.hpp"

namespace quarvo::test_support {

class PlanningStepTest : public ScriptedCloudTest {
 protected:
  using Json = nlohmann::ordered_json;
  using Paths = std::vector<std::string>;

  inline static const Paths PROJECT_FILES = {"src/app.py", "src/util.py", "docs/readme.md"};
  inline static const Paths READ_ONLY_TOOLS = {"folder_contents",     "fetch_document_digests", "open_document",
                                               "terminal_restricted", "page_download",          "internet_lookup"};

  void SetUp() override {
    ScriptedCloudTest::SetUp();
    record_info_logs();
    sign_in();
    ai::tools::register_builtin_tools();
    for (const auto& f : PROJECT_FILES) {
      std::filesystem::create_directories((project_ / f).parent_path());
      write(project_ / f, "# " + f + "\n");
    }
    get_project_state().project_files = PROJECT_FILES;
    store_summary_rows(project_, {{"src/app.py", R"({"summary": "The app."})", "App."}});
  }

  // `issue` made the current goal's record.
  Issue& set_issue(Issue issue) { return get_workflow_state().issue = std::move(issue); }
  static Issue goal_issue(Paths files = {"src/app.py"}) { return {.goal = "Fix the app", .files = std::move(files)}; }

  static ::test_support::ScriptedTurn closing(Json arguments) {
    return {.tool_calls = {{.name = "closing_reply", .arguments = std::move(arguments)}}};
  }

  // The one relay request the step made.
  ::test_support::FunctionCall only_request() const {
    auto requests = model_->requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? ::test_support::FunctionCall{} : requests.front();
  }

  static std::string sent_model(const ::test_support::FunctionCall& request) {
    const Json& p = request.payload;
    return p.contains("call_params") ? p["call_params"].value("model", "") : p.value("model", "");
  }

  // The tool declarations of the request, in the family's own form.
  static Json declarations(const ::test_support::FunctionCall& request) {
    const Json& p = request.payload;
    Json out = Json::array();
    if (p.contains("call_params")) {
      for (const Json& tool : p["call_params"].value("tools", Json::array())) {
        out.push_back(tool.contains("function") ? tool["function"] : tool);
      }
    } else if (p.contains("config")) {
      for (const Json& group : p["config"].value("tools", Json::array())) {
        for (const Json& d : group.value("function_declarations", Json::array())) out.push_back(d);
      }
    }
    return out;
  }

  // The names of the tools offered besides the closing reply, sorted: the
  // adapters declare them in the catalogue's order.
  static Paths offered_tools(const ::test_support::FunctionCall& request) {
    Paths names;
    for (const Json& d : declarations(request)) {
      if (d.value("name", "") != "closing_reply") names.push_back(d.value("name", ""));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The properties of the closing-reply declaration's parameter schema, or null when none is offered.
  static Json reply_schema(const ::test_support::FunctionCall& request) {
    for (const Json& d : declarations(request)) {
      if (d.value("name", "") == "closing_reply") return d.value("parameters", Json()).value("properties", Json());
    }
    return Json();
  }

  // The schema properties that `type` gives the closing reply in the request's family.
  static Json expected_schema(const ::test_support::FunctionCall& request, const RecordType& type) {
    std::optional<LlmFamily> family;
    if (request.function == "openai_relay") family = LlmFamily::OPENAI;
    if (request.function == "gemini_relay") family = LlmFamily::GEMINI;
    Json blueprint = ai::closing_reply_blueprint(type, family);
    const Json& schema = blueprint.contains("function") ? blueprint["function"]["parameters"] : blueprint["parameters"];
    return schema.at("properties");
  }

  // Whether the request's payload holds `text` as (part of) one JSON string.
  static bool carries(const ::test_support::FunctionCall& request, const std::string& text) {
    std::string quoted = Json(text).dump();
    return request.payload.dump().find(quoted.substr(1, quoted.size() - 2)) != std::string::npos;
  }

  // The first model of the purpose's list.
  static std::string first_model(LlmPurpose purpose, ThinkingLevel thinking = ThinkingLevel::DEFAULT,
                                 std::optional<ai::FamilyName> family = std::nullopt) {
    return id(ai::get_engine_catalog(purpose, thinking, std::move(family)).front());
  }

  // `tools` and the MCP loader tools, sorted.
  static Paths with_loader_tools(Paths tools) {
    for (const auto& t : ai::MCP_LOADER_TOOLS) tools.push_back(t);
    std::sort(tools.begin(), tools.end());
    return tools;
  }

  static std::string roster(Paths files) { return aio::run(make_document_roster::make_document_roster(files)); }
  static std::string tree() {
    std::string text;
    for (const auto& line : aio::run(codebase::build_tree(PROJECT_FILES, true, true))) {
      text += (text.empty() ? "" : "\n") + line;
    }
    return text;
  }
};

}  // namespace quarvo::test_support
