#include "quarvo/assemble_ticket.hpp"

#include <gtest/gtest.h>

#include "quarvo/console.hpp"
#include "quarvo/env.hpp"

using namespace quarvo::assemble_ticket;
using quarvo::Clarification;
using quarvo::ConsoleCapture;
using quarvo::FileDelta;
using quarvo::Issue;
using quarvo::LlmFamily;
using quarvo::Proposal;
using quarvo::ThinkingLevel;
namespace env = quarvo::env;
using Strings = std::vector<std::string>;
using Line = ConsoleCapture::Line;

namespace {

TEST(ParseUserInput, DirectiveTable) {
  struct Case {
    const char* input;
    std::string goal;
    Strings directives;
    Strings focus;
    Strings ignore;
    ThinkingLevel thinking = ThinkingLevel::DEFAULT;
    std::optional<LlmFamily> family = std::nullopt;
  };
  using enum ThinkingLevel;
  const Case cases[] = {
      {"Fix the login #Commit #thinking(MAX) #focus( src/** )",
       "Fix the login",
       {"#Commit", "#thinking(MAX)", "#focus( src/** )"},
       {"src/**"},
       {},
       MAX},
      {"a #yolo b", "a  b", {"#yolo"}, {}, {}},
      {"  #full-auto\t#no-test   #ignore(x)  ", "", {"#full-auto", "#no-test", "#ignore(x)"}, {}, {"x"}},
      {"run #testing now", "run ing now", {"#test"}, {}, {}},
      {"f #focus() g", "f  g", {"#focus()"}, {}, {}},
      {"f #focus(   ) g", "f  g", {"#focus(   )"}, {}, {}},
      {"f #focus(a, b)", "f", {"#focus(a, b)"}, {"a, b"}, {}},
      {"f #focus(src/(x))", "f )", {"#focus(src/(x)"}, {"src/(x"}, {}},
      {"f #focus(#commit)", "f", {"#focus(#commit)"}, {"#commit"}, {}},
      {"f #focus (src) #focus", "f #focus (src) #focus", {}, {}, {}},
      {"#focus(src/**) #FOCUS(src/**) #focus(docs/*) #ignore(b) #ignore(b) #ignore(a)",
       "",
       {"#focus(src/**)", "#FOCUS(src/**)", "#focus(docs/*)", "#ignore(b)", "#ignore(b)", "#ignore(a)"},
       {"src/**", "docs/*"},
       {"b", "b", "a"}},
      {"#thinking(fast) #thinking(max) #llm-family( gemini ) x",
       "x",
       {"#thinking(fast)", "#thinking(max)", "#llm-family( gemini )"},
       {},
       {},
       MAX,
       LlmFamily::GEMINI},
      {"#misspelt #comit stays", "#misspelt #comit stays", {}, {}, {}},
  };
  ConsoleCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ParsedInput parsed = parse_user_input(c.input);
    EXPECT_EQ(parsed.goal, c.goal);
    EXPECT_EQ(parsed.directives, c.directives);
    EXPECT_EQ(parsed.focus, c.focus);
    EXPECT_EQ(parsed.ignore, c.ignore);
    EXPECT_EQ(parsed.thinking, c.thinking);
    EXPECT_EQ(parsed.llm_family, c.family);
  }
  EXPECT_TRUE(capture.lines().empty());
}

TEST(ParseUserInput, FlagsAreFoundAnywhereInAnyLetterCase) {
  struct Case {
    const char* input;
    Strings set;  // the flags that are true; every other flag is false
  };
  const Case cases[] = {
      {"plain goal", {}},
      {"#clarify #no-clarify", {"clarify", "no_clarify"}},
      {"#TEST #No-Test #build #no-build", {"test", "no_test", "build", "no_build"}},
      {"#commit #no-commit #YOLO #Full-Auto", {"commit", "no_commit", "yolo", "full_auto"}},
      {"#no-commit only", {"no_commit"}},
      {"#committed to #building", {"commit", "build"}},
      {"#focus(#commit)", {"commit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ParsedInput p = parse_user_input(c.input);
    const std::pair<const char*, bool> flags[] = {
        {"full_auto", p.full_auto},   {"commit", p.commit},    {"no_commit", p.no_commit}, {"clarify", p.clarify},
        {"no_clarify", p.no_clarify}, {"yolo", p.yolo},        {"test", p.test},           {"no_test", p.no_test},
        {"build", p.build},           {"no_build", p.no_build}};
    for (const auto& [name, value] : flags) {
      EXPECT_EQ(value, std::find(c.set.begin(), c.set.end(), name) != c.set.end()) << name;
    }
  }
}

TEST(ParseUserInput, InvalidValuesWarnInYellowAndKeepTheLastValidOne) {
  struct Case {
    const char* input;
    ThinkingLevel thinking;
    std::optional<LlmFamily> family;
    std::vector<Line> warnings;
  };
  using enum ThinkingLevel;
  const Case cases[] = {
      {"#thinking(huge)", DEFAULT, std::nullopt, {{"\nInvalid #thinking value: HUGE", "yellow"}}},
      {"#thinking(fast) #thinking(nonsense)", FAST, std::nullopt, {{"\nInvalid #thinking value: NONSENSE", "yellow"}}},
      {"#llm-family(open ai)", DEFAULT, std::nullopt, {{"\nInvalid #llm-family value: OPEN AI", "yellow"}}},
      {"#llm-family(Qwen) #llm-family(x)", DEFAULT, LlmFamily::QWEN, {{"\nInvalid #llm-family value: X", "yellow"}}},
      // Thinking warnings come before family warnings, whatever the order in the text.
      {"#llm-family(bad) #thinking(maß)",
       DEFAULT,
       std::nullopt,
       {{"\nInvalid #thinking value: MASS", "yellow"}, {"\nInvalid #llm-family value: BAD", "yellow"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ConsoleCapture capture;
    ParsedInput parsed = parse_user_input(c.input);
    EXPECT_EQ(parsed.thinking, c.thinking);
    EXPECT_EQ(parsed.llm_family, c.family);
    EXPECT_EQ(capture.lines(), c.warnings);
  }
}

TEST(StripAllDirectives, RemovesInTableOrderAndTrimsAfterEachPattern) {
  EXPECT_EQ(strip_all_directives("  #YOLO keep  #focus(a)  this ", env::GOAL_DIRECTIVE_REGEX.rows), "keep    this");
  const std::pair<std::string_view, std::string_view> own[] = {{"b", "b+"}, {"a", "a"}};
  EXPECT_EQ(strip_all_directives("xBbAx", own), "xx");
  const std::pair<std::string_view, std::string_view> bad[] = {{"broken", "("}};
  EXPECT_THROW(strip_all_directives("x", bad), std::invalid_argument);
}

TEST(AssembleTicket, FreshRecordHasTheTwentyKeysInOrder) {
  Issue issue = assemble_ticket("Add a parser #commit #thinking(more) #llm-family(anthropic) #ignore(b/)");
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"json({
    "goal": "Add a parser", "files": [], "focus": ["**"], "ignore": ["b/"], "modified_files": [], "deltas": [],
    "full_auto": false, "clarify": false, "no_clarify": false, "commit": true, "no_commit": false, "yolo": false,
    "thinking": "MORE", "llm_family": "ANTHROPIC",
    "directives": ["#commit", "#thinking(more)", "#llm-family(anthropic)", "#ignore(b/)"],
    "test": false, "no_test": false, "build": false, "no_build": false,
    "user_lists": {"focus": ["**"], "ignore": ["b/"]}})json");
  EXPECT_EQ(to_json(issue).dump(), expected.dump());
  // None of the later keys is there.
  EXPECT_FALSE(issue.clarification || issue.clarified_goal || issue.proposal || issue.checkpoint_id ||
               issue.thinking_boost || issue.prev_goal_context || issue.task_sequence);
}

TEST(AssembleTicket, UserListsStayAsTypedAfterAppends) {
  struct Case {
    const char* input;
    Strings focus;
    Strings ignore;
  };
  const Case cases[] = {
      {"no lists", {"**"}, {}},
      {"#focus(src/**) #focus(src/**) #focus(docs/*)", {"src/**", "docs/*"}, {}},
      {"#ignore(src/**) #ignore(src/**) #ignore(docs/*)", {"**"}, {"src/**", "src/**", "docs/*"}},
      {"#focus() only empty", {"**"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Issue issue = assemble_ticket(c.input);
    EXPECT_EQ(issue.focus, c.focus);
    EXPECT_EQ(issue.ignore, c.ignore);
    issue.focus.push_back("cli/**");
    issue.ignore.push_back("cli-ignored");
    EXPECT_EQ(issue.user_lists.focus, c.focus);
    EXPECT_EQ(issue.user_lists.ignore, c.ignore);
  }
}

TEST(AssembleTicket, LaterKeysAppearInTheJsonOnlyOnceWritten) {
  Issue issue = assemble_ticket("x");
  issue.modified_files.insert("b.py");
  issue.modified_files.insert("a.py");
  issue.modified_files.insert("b.py");
  issue.prev_goal_context = std::optional<std::string>();
  issue.clarification = std::vector<Clarification>{{"Which?", "This."}};
  issue.proposal = Proposal{"Plan", 3, {"a.py"}, {}, {}};
  issue.checkpoint_id = "c1";
  issue.deltas = {FileDelta{"a.py", false, "why"}};
  const nlohmann::ordered_json json = to_json(issue);
  EXPECT_EQ(json.at("modified_files").dump(), R"(["b.py","a.py"])");
  EXPECT_EQ(json.at("deltas").dump(), R"([{"filepath":"a.py","explanation":"why","deleted":false}])");
  std::vector<std::string> later;
  for (const auto& [key, value] : json.items()) later.push_back(key);
  later.erase(later.begin(), later.begin() + 20);
  EXPECT_EQ(later, (Strings{"prev_goal_context", "clarification", "proposal", "checkpoint_id"}));
  EXPECT_TRUE(json.at("prev_goal_context").is_null());
  EXPECT_EQ(json.at("proposal").dump(),
            R"({"text":"Plan","dev_time":3,"modify_files":["a.py"],"context_files":[],"remove_documents":[]})");
}

}  // namespace
