/*
 * Checks the token helpers against a table of reference counts. It covers plain strings under
 * several model names, removal of special-token strings before counting, counting request JSON by
 * its text fields, reading files with newline and invalid-byte handling, and the token-to-timeout
 * table. kKnown is the one source of expected counts. known() lets later tests write expectations
 * as sums of table entries, so a case that needs a new string needs that string added to kKnown
 * first.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvo/ai/llm.hpp"
#include "quarvo/session_fixture.hpp"

namespace quarvo::ai {
namespace {

using json = nlohmann::ordered_json;

// Adds nothing of its own. Each test gets the SessionTest setup, whose project_ directory, write()
// and records() the file test relies on.
class LlmTokens : public test_support::SessionTest {};

// Token counts of o200k_base (the encoding of "gpt-4o"), taken from npm
// tiktoken 1.0.22's encode_ordinary.
struct Known {
  const char* text;
  std::size_t tokens;
};
// Every string a test passes to known() must appear here. The short entries such as "abc", "ab"
// and "caf ok" are what the special-token and invalid-byte cases reduce to.
constexpr Known kKnown[] = {
    {"", 0},
    {"Hello, world!", 4},
    {"line one\nline two\n", 6},
    {"def f(x):\n    return x * 2  # double\n", 14},
    {"h\u00e9llo w\u00f6rld \u4f60\u597d \U0001F30D", 9},
    {"   leading and trailing   ", 5},
    {"1234567890", 4},
    {"\ufeffhello\n", 3},
    {"You are helpful.", 4},
    {"Hi there", 2},
    {"How are you?", 4},
    {"part one", 2},
    {"part two", 2},
    {"Gemini text", 3},
    {"caf ok", 2},
    {"abc", 1},
    {"ab", 1},
};

// Linear search by exact string equality. A missing entry adds a non-fatal failure and returns 0,
// so the test keeps running and reports every missing string.
std::size_t known(const std::string& text) {
  for (const auto& k : kKnown) {
    if (text == k.text) return k.tokens;
  }
  ADD_FAILURE() << "no known count for " << text;
  return 0;
}

TEST_F(LlmTokens, CountsEqualTheReferenceTokenizer) {
  for (const auto& k : kKnown) {
    // The default model, a named model of the same family, an unrecognised name and the empty name
    // must all give the table's count, so each row is checked four ways.
    EXPECT_EQ(count_tokens(k.text), k.tokens) << k.text;
    EXPECT_EQ(count_tokens(k.text, "gpt-4o-mini"), k.tokens) << k.text;
    // Names the tokenizer does not know count as "gpt-4o".
    EXPECT_EQ(count_tokens(k.text, "claude-sonnet-5-5"), k.tokens) << k.text;
    EXPECT_EQ(count_tokens(k.text, ""), k.tokens) << k.text;
  }
  // A count outside the table: 1000 identical letters give 125 tokens, one token per 8 characters.
  EXPECT_EQ(count_tokens(std::string(1000, 'x')), 125u);
}

TEST_F(LlmTokens, SpecialTokenStringsAreRemovedBeforeCounting) {
  // The reference counts "<|endoftext|>" as 7 ordinary tokens; here it counts nothing.
  EXPECT_EQ(count_tokens("<|endoftext|>"), 0u);
  // Adjacent special strings all vanish, leaving an empty text that counts 0.
  EXPECT_EQ(count_tokens("<|endoftext|><|endofprompt|><|endoftext|>"), 0u);
  // Removal joins the neighbours, so the input is counted as the single string "abc" (1 token),
  // not as three separate letters.
  EXPECT_EQ(count_tokens("a<|endoftext|>b<|endofprompt|>c"), known("abc"));
  // The same removal happens for a model name the tokenizer does not recognise.
  EXPECT_EQ(count_tokens("a<|endoftext|>b", "some-provider-model"), known("ab"));
}

TEST_F(LlmTokens, OpenAiCleaningRemovesEverySpecialTokenString) {
  // Each pair is input and expected cleaned text. Only the exact lower-case "<|endoftext|>" and
  // "<|endofprompt|>" are removed; other bracketed names, an unterminated token and an upper-case
  // spelling are left as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"<|endoftext|>", ""},
      {"<|endofprompt|>", ""},
      {"x<|endoftext|>y<|endoftext|>z<|endofprompt|>", "xyz"},
      {"plain text with <|other|> and <|endoftext", "plain text with <|other|> and <|endoftext"},
      {"<|ENDOFTEXT|>", "<|ENDOFTEXT|>"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(sanitise_text_for_openai(text), expected) << text;
    // The model name passed in does not change the cleaned text for any of these inputs.
    EXPECT_EQ(sanitise_text_for_openai(text, "gemini-3.8-flash"), expected) << text;
    EXPECT_EQ(sanitise_text_for_openai(text, "gpt-4o-mini"), expected) << text;
  }
  // One pass per string: a special token that the removal itself forms stays.
  EXPECT_EQ(sanitise_text_for_openai("<|endof<|endoftext|>text|>"), "<|endoftext|>");
}

// The expected sums show which values count. Only strings under "content" or "text", bare strings,
// and strings reached through lists or "parts" lists count. Numbers, booleans, null, "role" and
// "name" values, and function_call arguments inside parts add nothing. For example, the chat case
// totals helpful + hi, with the "name" text left out.
TEST_F(LlmTokens, RequestValuesAreCountedByTheirTexts) {
  const std::size_t helpful = known("You are helpful.");
  const std::size_t hi = known("Hi there");
  const std::size_t how = known("How are you?");
  struct Case {
    const char* what;
    json value;
    std::size_t expected;
  };
  const Case cases[] = {
      {"null", nullptr, 0},
      {"number", 42, 0},
      {"real", 4.5, 0},
      {"boolean", true, 0},
      {"empty list", json::array(), 0},
      {"empty map", json::object(), 0},
      {"role only", {{"role", "user"}}, 0},
      {"null content", {{"role", "user"}, {"content", nullptr}}, 0},
      {"text", "Hi there", hi},
      {"chat messages",
       json::array({{{"role", "system"}, {"content", "You are helpful."}},
                    {{"role", "user"}, {"content", "Hi there"}, {"name", "How are you?"}}}),
       helpful + hi},
      {"content parts",
       json::array({{{"role", "user"},
                     {"content", json::array({{{"type", "input_text"}, {"text", "Hi there"}},
                                              {{"type", "input_text"}, {"text", "How are you?"}}})}}}),
       hi + how},
      {"gemini contents",
       json::array({{{"role", "user"}, {"parts", json::array({{{"text", "part one"}}, {{"text", "part two"}}})}},
                    {{"role", "model"}, {"parts", json::array({{{"function_call", {{"args", "Hi there"}}}}})}}}),
       known("part one") + known("part two")},
      {"content and text both", {{"text", "Gemini text"}, {"content", "Hi there"}}, known("Gemini text") + hi},
      {"lists of lists", json::array({json::array({"Hi there", json::array({"How are you?"})}), "abc"}),
       hi + how + known("abc")},
  };
  // Each case is also checked with a model name the tokenizer does not recognise, which must count
  // the same.
  for (const auto& c : cases) {
    EXPECT_EQ(count_input_tokens(c.value), c.expected) << c.what;
    EXPECT_EQ(count_input_tokens(c.value, "grok-4.6"), c.expected) << c.what;
  }
  // In a bare object, a "parts" value that is a string rather than a list is still counted as
  // text.
  EXPECT_EQ(detail::_count_dict_tokens({{"parts", "abc"}}, "gpt-4o"), known("abc"));
}

TEST_F(LlmTokens, FilesAreReadAsPythonReadsText) {
  const auto dir = project_;
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t expected;
  };
  // CRLF and a lone CR both count like LF. Invalid UTF-8 bytes add no tokens, and in "\r\xff\n"
  // the CR and LF still form one line break. A UTF-8 byte-order mark is kept as a U+FEFF
  // character, and special-token strings are removed as for plain text.
  const Case cases[] = {
      {"empty.txt", "", 0},
      {"lf.txt", "line one\nline two\n", known("line one\nline two\n")},
      {"crlf.txt", "line one\r\nline two\r\n", known("line one\nline two\n")},
      {"cr.txt", "line one\rline two\r", known("line one\nline two\n")},
      {"cr-bad-lf.txt", "line one\r\xff\nline two\r\n", known("line one\nline two\n")},
      {"invalid.txt", "caf\xc3 \xff\xfeok", known("caf ok")},
      {"bom.txt", "\xef\xbb\xbfhello\n", known("\ufeffhello\n")},
      {"special.txt", "a<|endoftext|>b", known("ab")},
  };
  for (const auto& c : cases) {
    write(dir / c.name, c.bytes);
    EXPECT_EQ(count_file_tokens(dir / c.name), c.expected) << c.name;
  }
  // None of the readable files, including the empty one and the one with invalid bytes, may log
  // anything.
  EXPECT_TRUE(records().empty());

  const auto missing = dir / "nowhere" / "missing.txt";
  // A missing file counts 0 and logs exactly one warning naming the full path, instead of
  // throwing.
  EXPECT_EQ(count_file_tokens(missing, "gpt-4o-mini"), 0u);
  EXPECT_EQ(records(), std::vector<std::string>{"warning|File not found for token counting: " + missing.string()});

  // A directory, or a path below a regular file, is not treated as missing, so the filesystem
  // error propagates to the caller.
  EXPECT_THROW(count_file_tokens(dir), std::filesystem::filesystem_error);
  write(dir / "plain", "x");
  EXPECT_THROW(count_file_tokens(dir / "plain" / "below"), std::filesystem::filesystem_error);
}

TEST_F(LlmTokens, TimeoutsFollowTheTable) {
  // The tiers are: below 50000 gives 600 s; 50000 to 99999 gives 900; 100000 to 199999 gives 1200;
  // 200000 to 499999 gives 1500; 500000 and above gives 1800. Negative counts fall into the lowest
  // tier, and 49999.5 stays below the 50000 boundary.
  const std::pair<double, int> cases[] = {
      {-5, 600},      {0, 600},       {49999, 600},   {49999.5, 600}, {50000, 900},   {99999, 900},
      {100000, 1200}, {199999, 1200}, {200000, 1500}, {499999, 1500}, {500000, 1800}, {1e12, 1800},
  };
  for (const auto& [tokens, seconds] : cases) {
    EXPECT_EQ(get_timeout_for_tokens(tokens), seconds) << tokens;
  }
  // A size_t count converted to double, here 75000, falls in the 900 s tier.
  EXPECT_EQ(get_timeout_for_tokens(static_cast<double>(std::size_t{75000})), 900);
}

}  // namespace
}  // namespace quarvo::ai
