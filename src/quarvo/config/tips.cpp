/*
 * Defines the fixed list of usage tips as string views over static literals. Each tip is a single
 * sentence or two of plain text, and several of them name the project's commands, directives,
 * files and key bindings. The documentation link is joined into one tip at compile time.
 */
#include "quarvo/config/tips.hpp"

#include "quarvo/config/docs_url.hpp"

namespace quarvo::config {

// The size 45 also appears in the header's declaration. Adding a tip means raising it in both
// places, because more initializers than the size fail to compile, while fewer leave empty string
// views at the end. Long tips are split into adjacent literals that the compiler joins into one
// string. Each split keeps its space at the end of the earlier piece, so the joined sentence reads
// correctly, and a new split must do the same. QUARVO_DOCS_URL sits between two literals with
// spaces on both sides. It therefore has to expand to a string literal for the joining to compile.
// Tips that name commands, directives or files repeat those names as plain text, so renaming one
// elsewhere leaves the tip unchanged until it is edited here too.
const std::array<std::string_view, 45> TIPS = {
    "#focus and #ignore directives can take glob patterns to match multiple files, e.g. `#focus(subdir/*)`",
    "Use the #full-auto directive to skip clarification and proposal steps.",
    "If you're starting a new project, use project specific tools for initial setup (e.g. create-react-app) "
    "instead of asking Quarvo to create these files.",
    "Update .quarvoignore to constrain the files Quarvo considers. Reducing the scope increases speed and reduces "
    "costs.",
    "Review " QUARVO_DOCS_URL " to learn how to use Quarvo effectively.",
    "Multiple directives can be used in a single goal.",
    "An ideal goal will take a developer less than 5 days to complete. If your goal is larger, consider breaking "
    "it down into smaller goals.",
    "If you are not sure when asked a clarifying question, you can always say 'I don't know' or 'I am not sure'. "
    "Quarvo will try to make a reasonable assumption based on the context.",
    "Narrowing the focus of Quarvo using the #focus directive will speed up the process and reduce costs.",
    "Run `/init` when starting with a new project to create essential Quarvo configurations like `.quarvorc`.",
    "Lost? Type `/help` in Quarvo to display a list of all available commands and their usage.",
    "Monitor your spending and current balance by using the `/usage` command.",
    "If Quarvo doesn't seem to ever consider a file or files that it should, check .quarvoignore. The file, it's "
    "extension types or directory might be ignored.",
    "Use the #commit directive to automatically save Quarvo's changes to your git repository with a detailed "
    "commit message.",
    "If Quarvo is struggling with a goal, try using the #thinking(more) directive.",
    "If you want quicker results, use the #thinking(fast) directive in your goal.",
    "Use the #llm-family directive to choose the LLM family for performance and cost optimization, e.g. "
    "`#llm-family(gemini)`.",
    "Use the /linting command to set linting commands to enable Quarvo to lint code generated.",
    "Use the #yolo directive to stop Quarvo from asking you for permission to run shell commands.",
    "Use the #clarify and #no-clarify directives to control if Quarvo will ask you to clarify your goal.",
    "Use the #test directive to get Quarvo to run and fix any failing tests.",
    "Use the #build directive to get Quarvo to build the project after it has completed work on the goal.",
    "Use the /auto-commit setting to turn automatic commits on or off.",
    "Use the /testing command to set the command to run tests and to determine if tests should be automatically "
    "run at the end of every goal.",
    "Use the /building command to set the command to build the project and to determine if the project should be "
    "built at the end of every goal.",
    "Use Ctrl+R to reset Quarvo at any time; even if it's in the middle of a task.",
    "Some terminals prevent Ctrl+V from pasting large amounts of text; use F2 instead.",
    "The last goal is written out to .quarvo/last_goal.md",
    "The last proposal generated is written out to .quarvo/last_proposal.md",
    "# directives can also be provided on the command line, just replace # with --, e.g. --full-auto",
    "Pressing tab will auto-complete and cycle through possible commands, e.g. /g<tab> will auto-complete it to "
    "/goal",
    "Pressing tab will auto-complete and cycle through possible directives, e.g. #th<tab> will auto-complete it to "
    "#thinking(",
    "Pressing tab will auto-complete and cycle through possible files, e.g. @some<tab> will auto-complete it to "
    "@dir1/dir2/some_file.ext",
    "Use up/down keys to re-use past commands.",
    "Use the --usage command line option to write out session stats to a file.",
    "Use `/goal continue` to continue work on the previously completed goal.",
    "Use the /logging command to log tool calls.",
    "Use `/chat continue` to continue the previous chat conversation.",
    "Use the `/save` command within a chat to save the conversation to a file.",
    "To fix a tricky bug, use /chat to discuss it; once understood, ask Quarvo to launch a goal from within the "
    "chat to fix it.",
    "macOS users may use the Cmd key instead of the Ctrl key.",
    "Use the /reindex command to force Quarvo to update its index after changes to the codebase.",
    "Use the /epic command to decompose an epic into smaller goals.",
    "Directives provided with /epic will be also be applied to the goals generated from the epic.",
    "Use the /load-goals command to work on multiple goals defined in a file.",
};

}  // namespace quarvo::config
