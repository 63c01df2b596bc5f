/*
 * Prints help. With no command word, it prints the fixed help screen of commands, goal directives,
 * keys and links, built from green-and-white rows. With one word, it prints that command's
 * Markdown entry from the session's command_ref after normalising the word. The fixed screen is
 * hard-coded here and is not drawn from command_ref, so a change to one does not show up in the
 * other.
 */
#include "quarvo/command_handlers/slash_guide_action.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "platform/pytext/text.hpp"
#include "platform/richtext/text.hpp"
#include "quarvo/command_handlers.hpp"
#include "quarvo/config/docs_url.hpp"
#include "quarvo/console.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::command_handlers {

namespace {

// A command or directive form in green and its description in white.
void row(std::string_view form, std::string_view description) { print_runs({{form, "green"}, {description, "white"}}); }

// A lead-in in white and a blue hyperlink showing its own address.
void link_row(std::string_view lead, std::string_view url) {
  richtext::Text text(lead, "white");
  richtext::Text link(url, "blue");
  // The link style makes the shown address a hyperlink to that same address.
  link.stylize(richtext::parse_style("link " + std::string(url)));
  text.append(link);
  cout(text);
}

void print_full_help() {
  cout("\n\nHELP\n", "bold underline");
  cout("Commands:\n", "bold");
  row("/goal [continue]", " to set a goal for Quarvo; use these directives in the goal to control behaviour:\ns");
  row("  #full-auto", " Execute goal fully automatically without prompts.");
  row("  #clarify", " Force goal clarification even in full-auto mode.");
  // A trailing "\n" in a description, or a leading one in a form, leaves a blank line that splits
  // the list into groups.
  row("  #no-clarify", " Skip goal clarification.\n");
  row("  #yolo", " Allow any shell command to be run without asking for permission.");
  row("  #thinking(<fast|more|max>)", " Adjust the AI's computational effort for the task.");
  row("  #llm-family(<openai|gemini|anthropic|xai>)", " Specify preferred LLM family.\n");
  row("  #commit", " Automatically commit changes after applying the goal.");
  row("  #no-commit", " Disable automatic commits for the goal.\n");
  row("  #test", " Run tests for the goal.");
  row("  #no-test", " Disable automatic tests for the goal.\n");
  row("  #build", " Build the project after achieving the goal.");
  row("  #no-build", " Skip building for this goal run.\n");
  row("  #focus(<pattern>)", " Files/patterns to focus model attention.");
  row("  #ignore(<pattern>)", " Exclude files/patterns from consideration.\n");
  row("/epic", " to break an epic into smaller goals.");
  row("/load-goals <file>", " to work on goals from a file.");
  row("\n/chat [continue]", " to start or continue a conversation with Quarvo.");
  row("/init", " to initialize the codebase.");
  row("/reindex", " to update the codebase index.");
  row("/mcp <list|reload>", " to inspect MCP servers or reload <project-root>/.quarvo/mcp.json.");
  row("\n/help [command]", " to display help (optionally for a specific command).");
  row("/clear", " to clear the output area.");
  row("/quit", " or Ctrl+Q to quit the app.");
  row("\n/login", " to login.");
  row("/logout", " to logout.");
  row("\n/add-funds <amount>", " to add funds to your account.");
  row("/payment-details", " to add or update your payment details.");
  row("/auto-charge <status|on|off> [charge_amount trigger_balance]", " to configure auto-charge settings.");
  row("\n/usage", " to display usage stats for the session.");
  row("/upgrade", " to upgrade Quarvo to the latest version.");
  row("/logging <on|off|status>", " to enable/disable tool call logging.");
  row("/dev-rate [rate]", " to set or view the developer hourly rate.");
  row("/feedback", " to send us feedback.");
  row("\n/auto-commit <on|off|status>", " to enable/disable automatic commits.");
  // Raw strings keep the double quotes that show where a quoted command goes.
  row(R"(/linting <on|off|set|clear|status> ["check command"] ["fix command"])",
      " to manage linting status and commands for the project.");
  row(R"(/testing <on|off|set|clear|status> ["test command"])", " to manage testing for the project.");
  row(R"(/building <on|off|set|clear|status> ["build command"])", " to manage building configuration for the project.");
  print_runs(
      {{"\nCtrl+S", "green"}, {" or ", "white"}, {"Ctrl+Enter", "green"}, {" to submit multi-line inputs.", "white"}});
  print_runs({{"\nCtrl+R", "green"}, {" to reset Quarvo.", "white"}});
  print_runs({{"\nmacOS users may use the ", "white"},
              {"Cmd", "green"},
              {" key instead of ", "white"},
              {"Ctrl", "green"},
              {".", "white"}});
  print_runs({{"\nF2", "green"}, {" to paste large amounts of text if Ctrl-V is blocked by the terminal.", "white"}});
  print_runs({{"\nTIP: You can use ", "white"}, {"/chat", "green"}, {" to ask Quarvo for help.", "white"}});
  // Both addresses come from configuration macros, not from this file.
  link_row("\nDetailed instructions are available at ", QUARVO_DOCS_URL);
  link_row("\nT&Cs are available at ", QUARVO_TERMS_URL);
}

}  // namespace

void slash_guide_action(const std::optional<std::string>& target_command) {
  // An empty string counts as no word and prints the full help.
  if (!target_command || target_command->empty()) {
    print_full_help();
    return;
  }
  // For example, "  //Chat " is stripped to "//Chat", loses its slashes to "Chat", is lowered to
  // "chat" and becomes "/chat".
  std::string command = "/" + pytext::lower(pytext::lstrip(pytext::strip(*target_command), "/"));
  const auto& reference = get_state().command_ref;
  auto entry = reference.find(command);
  // An entry whose text is empty is reported as unrecognised, the same as a missing one.
  if (entry == reference.end() || entry->second.empty()) {
    cout("\nCommand '" + command + "' not recognized.", "red");
    return;
  }
  cout("\n" + command, "green");
  // The entry text is rendered as Markdown under the command, which is printed in green.
  cout(entry->second, "markdown");
}

void register_slash_guide_action() {
  register_handler("slash_guide_action", DirectHandler([](const HandlerArgument& argument) {
                     // Any argument that is not an optional word is treated as no word and gives
                     // the full help.
                     const auto* word = std::get_if<std::optional<std::string>>(&argument);
                     slash_guide_action(word ? *word : std::nullopt);
                   }));
}

}  // namespace quarvo::command_handlers
