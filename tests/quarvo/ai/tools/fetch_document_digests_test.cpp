/*
 * Runs the fetch_document_digests tool to completion on a two-worker loop, against summaries
 * stored in a session's project. The first test traces how filepaths is walked. Each distinct path
 * gets one answer, in first-seen order, and unknown paths get a fixed not-found text. An element
 * that is neither text nor null, or an argument that cannot be walked, gives an error text. The
 * second test covers a session with no stored summaries, and argument names that throw instead of
 * answering.
 */
#include "quarvo/ai/tools/fetch_document_digests.hpp"

#include <stdexcept>
#include <string>

#include "quarvo/session_fixture.hpp"
#include "quarvo/summaries_fixture.hpp"

using namespace quarvo;
using namespace quarvo::ai::tools;
using json = nlohmann::ordered_json;

namespace {

// Each call builds a fresh loop. Exceptions thrown by the tool come out of aio::run, which the
// EXPECT_THROW checks below rely on.
std::string call(json args) {
  aio::Loop loop(2);
  return aio::run(loop, fetch_document_digests(std::move(args))).get<std::string>();
}

class FetchDocumentDigestsTest : public test_support::SessionTest {};

TEST_F(FetchDocumentDigestsTest, AnswersEveryDistinctPathInFirstOccurrenceOrder) {
  start_session();
  test_support::store_summaries(project_, {{"b.py", R"({"summary": "Bé ✓", "short_summary": "b", "num_lines": 2})"},
                                           {"a.py", R"({"summary": "A"})"}});
  const std::pair<json, std::string> cases[] = {
      {json::array(), "{}"},
      {json{"b.py", "a.py", "b.py"},
       R"({"b.py": {"summary": "Bé ✓", "short_summary": "b", "num_lines": 2}, "a.py": {"summary": "A"}})"},
      {json{"./a.py", "/a.py", "c.py", "a.py"},
       R"({"./a.py": "No summary found for this file.", "/a.py": "No summary found for this file.", )"
       R"("c.py": "No summary found for this file.", "a.py": {"summary": "A"}})"},
      {json{nullptr, "a.py"}, R"({"null": "No summary found for this file.", "a.py": {"summary": "A"}})"},
      // A single text is walked character by character.
      {json("ab"), R"({"a": "No summary found for this file.", "b": "No summary found for this file."})"},
      {json{"a.py", 3}, "Error getting file summaries."},
      {json(nullptr), "Error getting file summaries."},
      {json(7), "Error getting file summaries."},
  };
  for (const auto& [paths, want] : cases) EXPECT_EQ(call({{"filepaths", paths}}), want) << paths.dump();
}

TEST_F(FetchDocumentDigestsTest, MissingDatabaseAndArgumentErrors) {
  start_session();
  // Without store_summaries there is still a per-path not-found answer rather than the error text.
  EXPECT_EQ(call({{"filepaths", {"a.py"}}}), R"({"a.py": "No summary found for this file."})");
  EXPECT_THROW(call(json::object()), std::invalid_argument);
  EXPECT_THROW(call({{"filepaths", {"a.py"}}, {"other", 1}}), std::invalid_argument);
  EXPECT_THROW(call({{"paths", {"a.py"}}}), std::invalid_argument);
}

}  // namespace
