#include <string>

#include <gtest/gtest.h>

#include "quarvo/ai/llm.hpp"

namespace quarvo::ai {
namespace {

using namespace std::string_literals;

TEST(LlmText, ClaudeCleaningRemovesTagsAsPythonReDoes) {
  // Expected texts produced with python3's re.sub on the same inputs.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"<Human>Hi</HUMAN>", "Hi"},
      {"Use <b>bold</b> text", "Use bold text"},
      {"a < b and c > d", "a  d"},
      {"List<int> x", "List x"},
      {"a\n<tag>b", "ab"},
      {"a<<x>>b", "a>b"},
      {"a<b\nc>d", "a<b\nc>d"},  // a span does not cross a line feed ...
      {"a<b\rc>d", "ad"},        // ... but does cross a carriage return
      {"x\n\n<y>z", "x\nz"},
      {"\r\n<t>", "\r"},
      {"<SYSTEM>x</System>", "x"},
      {"a <\u00e9t\u00e9> b", "a  b"},
      {"a<b", "a<b"},
      {"tail>", "tail>"},
      {"<>", ""},
      {"no tags", "no tags"},
      // Bytes that are not UTF-8 stay and end no span.
      {"<x>\xff<y>", "\xff"},
      {"a<\xff>b", "a<\xff>b"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(sanitise_text_for_claude(text), expected) << text;
  }
}

TEST(LlmText, ClaudeCleaningCopesWithManyTagsOnOneLine) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "<b>x";
  EXPECT_EQ(sanitise_text_for_claude(text), std::string(200000, 'x'));
}

TEST(LlmText, GeminiCleaningRemovesOnlyNul) {
  EXPECT_EQ(sanitise_text_for_gemini(""), "");
  EXPECT_EQ(sanitise_text_for_gemini("a\0b"s), "ab");
  EXPECT_EQ(sanitise_text_for_gemini("\0\0x\0"s), "x");
  const std::string controls = "a\x01\x1f\t\r\n\x7f\u00e9";
  EXPECT_EQ(sanitise_text_for_gemini(controls), controls);
}

}  // namespace
}  // namespace quarvo::ai
