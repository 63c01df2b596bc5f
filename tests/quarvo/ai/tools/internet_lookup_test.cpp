// The web lookup against the local cloud's scripted model: Gemini with search
// grounding first, the OpenAI relay when that fails.

#include "quarvo/ai/tools/internet_lookup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "platform/aio/aio.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/scripted_cloud_fixture.hpp"
#include "quarvo/state.hpp"
#include "support/scripted_model.hpp"

namespace quarvo::ai::tools {
namespace {

using Json = nlohmann::ordered_json;
using ::test_support::ScriptedTurn;

// SetUp signs in and adds a recording sink to the tool's logger at info level. TearDown removes
// the sink and restores the earlier level, so the shared logger is left as it was found.
class InternetLookupTest : public test_support::ScriptedCloudTest {
 protected:
  void SetUp() override {
    ScriptedCloudTest::SetUp();
    sign_in("lookup");
    auto log = logger::get("quarvo.ai.tools.internet_lookup");
    log->sinks().push_back(tool_records_);
    previous_level_ = log->level();
    log->set_level(spdlog::level::info);
  }
  void TearDown() override {
    auto log = logger::get("quarvo.ai.tools.internet_lookup");
    std::erase(log->sinks(), tool_records_);
    log->set_level(previous_level_);
    ScriptedCloudTest::TearDown();
  }
  // Whether the tool's logger wrote a record at `level` holding `text`.
  bool tool_logged(const std::string& level, const std::string& text) const {
    for (const std::string& r : tool_records_->records()) {
      // Records begin with their level name followed by "|", so this prefix selects the level.
      if (r.starts_with(level + "|") && r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  static std::string lookup(const std::string& query) {
    return aio::run(internet_lookup({{"query", query}})).get<std::string>();
  }
  // The relay functions asked, in order.
  std::vector<std::string> functions() const {
    std::vector<std::string> out;
    for (const auto& r : model_->requests()) out.push_back(r.function);
    return out;
  }

 private:
  std::shared_ptr<test_support::RecordSink> tool_records_ = std::make_shared<test_support::RecordSink>();
  spdlog::level::level_enum previous_level_ = spdlog::level::info;
};

// A null uri or title leaves that key out, so the cases can build chunks that lack one.
Json chunk(const char* uri, const char* title) {
  Json web = Json::object();
  if (uri) web["uri"] = uri;
  if (title) web["title"] = title;
  return {{"web", web}};
}

// Sources are deduplicated by uri in first-seen order. "First A" keeps its title over "Second A",
// a missing title becomes "Untitled Source", and chunks without a uri are dropped. No metadata,
// empty supports or no usable chunk leave out the Sources part entirely.
TEST_F(InternetLookupTest, GeminiSourcesAreListedOnceInTheirFirstPlace) {
  const Json supports = Json::array({{{"segment", {{"text", "Answer."}}}, {"grounding_chunk_indices", {0}}}});
  struct Case {
    const char* name;
    Json metadata;
    std::string result;
  };
  const Case cases[] = {
      {"duplicates and gaps",
       {{"grounding_supports", supports},
        {"grounding_chunks",
         Json::array({chunk("https://a.example/", "First A"), chunk("https://b.example/", nullptr),
                      chunk("https://a.example/", "Second A"), Json::object(), chunk(nullptr, "No address")})}},
       "Query: tea\n\nAnswer.\n\nSources:\n- [First A](https://a.example/)\n- [Untitled Source](https://b.example/)\n"},
      {"no metadata", nullptr, "Query: tea\n\nAnswer."},
      {"no supports",
       {{"grounding_supports", Json::array()}, {"grounding_chunks", Json::array({chunk("https://a.example/", "A")})}},
       "Query: tea\n\nAnswer."},
      {"no usable chunk",
       {{"grounding_supports", supports}, {"grounding_chunks", Json::array({Json::object(), chunk(nullptr, "x")})}},
       "Query: tea\n\nAnswer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model_->push({.text = "Answer.", .grounding_metadata = c.metadata});
    EXPECT_EQ(lookup("tea"), c.result);
  }
  // An empty answer is a result too: no fallback.
  model_->push({.text = ""});
  EXPECT_EQ(lookup("tea"), "Query: tea\n\nNo results found.");
  // There were four cases plus the empty answer, and all five requests went to gemini_relay alone.
  EXPECT_EQ(functions(), std::vector<std::string>(5, "gemini_relay"));

  // The first request carries the query as contents, with search and URL-context tools enabled.
  const Json sent = model_->requests().front().payload;
  EXPECT_EQ(sent, Json::parse(R"({"model": "gemini-3.1-flash-lite", "contents": "tea",
      "config": {"tools": [{"google_search": {}}, {"url_context": {}}]},
      "llm_model_name": "GEMINI_3_1_FLASH_LITE"})"));
  EXPECT_TRUE(tool_logged("info", "[TOOL] internet_lookup('tea')"));
}

// A 500 from gemini_relay logs an error and sends the same query to openai_relay with its
// web_search tool. The fallback's text is returned under the same "Query:" heading.
TEST_F(InternetLookupTest, GeminiFailureFallsBackToOpenAi) {
  model_->push({.status = 500});
  model_->push({.text = "From the fallback."});
  EXPECT_EQ(lookup("tea"), "Query: tea\n\nFrom the fallback.");
  EXPECT_EQ(functions(), (std::vector<std::string>{"gemini_relay", "openai_relay"}));
  const Json sent = model_->requests().back().payload;
  EXPECT_EQ(sent, Json::parse(R"({"call_params": {"model": "gpt-6-luna", "input": "tea",
      "tools": [{"type": "web_search"}]}, "llm_model_name": "GPT_6_LUNA_LOW"})"));
  EXPECT_TRUE(tool_logged("error", "Error using Gemini for web search"));
}

TEST_F(InternetLookupTest, BothFailingGiveWebSearchFailed) {
  // The fallback fails either by status or by a reply whose usage is null, even when it carries
  // text. remaining() being 0 shows both scripted turns were used in each round.
  const ScriptedTurn fallbacks[] = {{.status = 500}, {.text = "unbilled", .usage = nullptr}};
  for (const ScriptedTurn& fallback : fallbacks) {
    model_->push({.status = 503});
    model_->push(fallback);
    EXPECT_EQ(lookup("tea"), "Web search failed");
  }
  EXPECT_EQ(model_->remaining(), 0u);
  EXPECT_TRUE(tool_logged("error", "Error using OpenAI for web search"));
}

// The reader skips the search call and the in-progress draft and takes the first completed
// message. When there is none, the result is "No results found.", and an empty text stays empty.
// Empty or null content, or a non-object item, throws.
TEST(InternetLookupFormat, OpenAiRepliesReadTheFirstCompletedMessage) {
  struct Case {
    const char* payload;
    const char* result;  // none: the reply's shape is refused
  };
  const Case cases[] = {
      {R"({"output": [{"type": "web_search_call", "status": "completed"},
          {"type": "message", "status": "in_progress", "content": [{"text": "draft"}]},
          {"type": "message", "status": "completed", "content": [{"text": "final"}]}]})",
       "Query: q\n\nfinal"},
      {R"({"output": []})", "Query: q\n\nNo results found."},
      {R"({"output": [{"type": "message", "status": "incomplete", "content": [{"text": "x"}]}]})",
       "Query: q\n\nNo results found."},
      {R"({"output": [{"type": "message", "status": "completed", "content": [{"text": ""}]}]})", "Query: q\n\n"},
      {R"({"output": [{"type": "message", "status": "completed", "content": []}]})", nullptr},
      {R"({"output": [{"type": "message", "status": "completed", "content": null}]})", nullptr},
      {R"({"output": ["not a map"]})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Json payload = Json::parse(c.payload);
    if (c.result) {
      EXPECT_EQ(detail::_openai_result_with_sources(payload, "q"), c.result);
    } else {
      EXPECT_ANY_THROW(detail::_openai_result_with_sources(payload, "q"));
    }
  }
}

}  // namespace
}  // namespace quarvo::ai::tools
