// The closing-reply tool and its registration among the built-in tools.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "quarvo/ai/tools/builtin.hpp"
#include "quarvo/ai/tools/capability_declarations.hpp"
#include "quarvo/ai/tools/closing_reply.hpp"
#include "quarvo/ai/tools/registry.hpp"
#include "quarvo/logger.hpp"

namespace quarvo::ai::tools {
namespace {

using nlohmann::ordered_json;

TEST(ClosingReply, ArgumentsAsIndentedAsciiJsonInTheirOrder) {
  struct Case {
    ordered_json args;
    std::string text;
  };
  const Case cases[] = {
      {ordered_json::parse(R"({"b": "x", "a": [1, 2]})"), "{\n  \"b\": \"x\",\n  \"a\": [\n    1,\n    2\n  ]\n}"},
      {ordered_json::parse(R"({"t": "caf\u00e9 \ud83d\ude00", "n": {}, "l": []})"),
       "{\n  \"t\": \"caf\\u00e9 \\ud83d\\ude00\",\n  \"n\": {},\n  \"l\": []\n}"},
      {ordered_json::object(), "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closing_reply(c.args), c.text) << c.args.dump();
  }
  EXPECT_THROW(closing_reply(ordered_json::array({"positional"})), std::invalid_argument);
  EXPECT_THROW(closing_reply("positional"), std::invalid_argument);
  EXPECT_THROW(closing_reply(nullptr), std::invalid_argument);
}

// The process id in the log name keeps parallel test processes off one file. The file is read and
// removed before the check, so it is gone even when the expectation fails. The expected record
// writes the arguments in a single-quoted dict form, still in insertion order.
TEST(ClosingReply, LogsTheArgumentsInTheirOrder) {
  const auto log =
      std::filesystem::temp_directory_path() / ("closing_reply_test-" + std::to_string(::getpid()) + ".log");
  logger::setup_logging(logger::Level::info, log);
  closing_reply(ordered_json::parse(R"({"b": "x", "a": [1, 2]})"));
  std::ifstream in(log);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(log);
  EXPECT_NE(text.find("[TOOL] closing_reply({'b': 'x', 'a': [1, 2]})"), std::string::npos) << text;
}

// Calling registration twice must leave TOOL_MAPPING the same size, so a second call adds no
// duplicate or extra entry.
TEST(BuiltinTools, RegisteredOnceWithoutADeclarationForClosingReply) {
  register_builtin_tools();
  const std::size_t count = TOOL_MAPPING.size();
  register_builtin_tools();
  EXPECT_EQ(TOOL_MAPPING.size(), count);
  const Tool& tool = TOOL_MAPPING.at("closing_reply");
  EXPECT_TRUE(static_cast<bool>(tool.blocking_fn));
  // closing_reply has a blocking function but no declaration, so the loop below never sees it
  // among tool_schemas.
  EXPECT_FALSE(tool.declaration.has_value());
  EXPECT_EQ(tool.blocking_fn(ordered_json{{"k", 1}}), "{\n  \"k\": 1\n}");

  // The declared ones are offered in the order and the form of TOOL_SCHEMAS.
  std::size_t next = 0;
  // `next` only moves forward, so tool_schemas must be an in-order subsequence of TOOL_SCHEMAS. A
  // declaration listed before an earlier one pushes `next` past the end and trips the ASSERT. Each
  // declaration must also equal its TOOL_SCHEMAS entry and have a mapping.
  for (const auto& decl : tool_schemas()) {
    while (next < TOOL_SCHEMAS.size() && TOOL_SCHEMAS[next].at("name") != decl.at("name")) ++next;
    ASSERT_LT(next, TOOL_SCHEMAS.size()) << decl.at("name") << " out of order or not built in";
    EXPECT_EQ(decl, TOOL_SCHEMAS[next]);
    EXPECT_TRUE(TOOL_MAPPING.contains(decl.at("name").get<std::string>()));
  }
  // The web tools and the estimate tool: async only where the tool awaits the loop.
  EXPECT_TRUE(static_cast<bool>(TOOL_MAPPING.at("page_download").blocking_fn));
  EXPECT_TRUE(static_cast<bool>(TOOL_MAPPING.at("internet_lookup").async_fn));
  EXPECT_TRUE(static_cast<bool>(TOOL_MAPPING.at("record_saved_hours").blocking_fn));
}

}  // namespace
}  // namespace quarvo::ai::tools
