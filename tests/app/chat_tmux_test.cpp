// /chat in the quarvo program in a real terminal against quarvo-localcloud with
// a scripted model: two turns (the first reads a file through a tool), /save,
// /end, a new chat that /load fills with the saved history (the next request
// carries it), /thinking, and a turn in which the model launches a goal that
// runs to success and whose outcome the resumed chat carries.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "goal_fixture.hpp"

namespace {

using namespace goal_fixture;
using namespace std::chrono_literals;

Json reply(const std::string& when, const std::string& text, std::optional<int> times = 1) {
  Json r = {{"when", when}, {"reply", {{"text", text}}}};
  if (times) r["times"] = *times;
  return r;
}

TEST(ChatTmux, TurnsSaveEndLoadThinkingAndAGoalLaunchedFromTheChat) {
  if (!test_support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  test_support::TmuxSession t(130, 60);
  make_project(t.project());

  Json script = planning_rules();
  // First turn: the model reads app.py, then answers.
  script.push_back(rule("CHAT_INSTRUCTIONS",
                        Json::array({{{"name", "open_document"}, {"arguments", {{"filepath", "app.py"}}}}}), 1));
  script.push_back(reply(R"(print\('app'\))", "It prints app."));
  // Second turn: the history holds the first answer ("when" is a pattern).
  script.push_back(reply("It prints app.", "Nothing else."));
  // After /load the request carries the restored history.
  script.push_back(reply("It prints app.", "I remember the app."));
  // The model launches a goal whose proposal carries a directive of its own.
  script.push_back(rule(
      "Please add a greeting",
      Json::array({{{"name", "spawn_objective"}, {"arguments", {{"goal", "Add greet.py saying hello #yolo"}}}}}), 1));
  script.push_back(
      rule("AUTHOR_SOURCE_INSTRUCTIONS",
           Json::array({store("greet.py", "print('hello')\n"), store("app.py", "import greet\nprint('app')\n")}), 1));
  script.push_back(rule(
      "AUTHOR_SOURCE_INSTRUCTIONS",
      closing({{"deltas", {{{"filepath", "greet.py"}, {"deleted", false}, {"explanation", "New greeting."}}}}}), 1));
  // The resumed chat's history holds the goal's outcome.
  script.push_back(reply("Goal completed.", "The greeting is in place."));
  script.push_back(reply("CHAT_INSTRUCTIONS", "I have no history of this.", std::nullopt));
  add_summary_rules(script);
  Cloud cloud(t, script);

  ASSERT_NO_FATAL_FAILURE(start_quarvo(t, cloud));

  command(t, "/chat");
  ASSERT_TRUE(t.wait_for("How can I help?", 60s)) << t.screen();
  say(t, "What does app.py do?");
  ASSERT_TRUE(t.wait_for("It prints app.", 120s)) << t.screen();
  say(t, "Anything else?");
  ASSERT_TRUE(t.wait_for("Nothing else.", 120s)) << t.screen();

  say(t, "/save notes");
  ASSERT_TRUE(t.wait_for("Chat transcript saved to: ", 30s)) << t.screen();
  const std::string transcript = read(t.project() / ".quarvo" / "notes.md");
  EXPECT_NE(transcript.find("It prints app."), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("What does app.py do?"), std::string::npos) << transcript;
  say(t, "/end");
  ASSERT_TRUE(t.wait_for("Chat session ended.", 30s)) << t.screen();

  command(t, "/chat");
  ASSERT_TRUE(t.wait_for("Starting chat session.", 60s)) << t.screen();
  say(t, "/load notes");
  ASSERT_TRUE(t.wait_for("Successfully loaded ", 30s)) << t.screen();
  say(t, "Do you remember?");
  ASSERT_TRUE(t.wait_for("I remember the app.", 120s)) << t.screen();

  say(t, "/thinking max");
  ASSERT_TRUE(t.wait_for("Thinking level set to: MAX", 30s)) << t.screen();
  say(t, "/thinking");
  ASSERT_TRUE(t.wait_for("Current thinking level: MAX", 30s)) << t.screen();

  say(t, "Please add a greeting");
  ASSERT_TRUE(t.wait_for("Exiting chat and launching a goal.", 120s)) << t.screen();
  // The proposal is offered for editing without its own directives.
  ASSERT_TRUE(t.wait_for("#no-clarify", 30s)) << t.screen();
  EXPECT_EQ(t.screen().find("#yolo"), std::string::npos) << t.screen();
  t.send_keys("C-s");
  ASSERT_TRUE(t.wait_for("Do you accept the proposal?", 120s)) << t.screen();
  t.send_keys("y");
  ASSERT_TRUE(t.wait_for("Continuing previous chat conversation.", 180s)) << t.screen();
  EXPECT_EQ(read(t.project() / "greet.py"), "print('hello')\n");
  say(t, "Is it done?");
  ASSERT_TRUE(t.wait_for("The greeting is in place.", 120s)) << t.screen();

  say(t, "/end");
  ASSERT_TRUE(t.wait_for("Chat session ended.", 30s)) << t.screen();
}

}  // namespace
