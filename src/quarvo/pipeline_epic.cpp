/*
 * Turns a model-made set of goals into a goal-set Markdown file under the project's folder named
 * by env::QUARVO_DIR. run_suggest_objectives shows the set and lets the user accept it, edit the
 * epic, or give feedback, each change regenerating it through suggest_objectives. It then collects
 * directives for every goal, records the goals, slug and text in the workflow's epic map, and
 * writes the file. The file holds an EPIC section and one GOAL section with an open status line
 * per goal. Model text is stripped of goal directives and has its marker lines escaped. The file
 * name comes from a cleaned slug, and an existing file is never overwritten.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/assemble_ticket.hpp"
#include "quarvo/console.hpp"
#include "quarvo/enums.hpp"
#include "quarvo/env.hpp"
#include "quarvo/import_objectives.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/objective_pipeline_steps.hpp"
#include "quarvo/state.hpp"
#include "quarvo/suggest_objectives.hpp"
#include "quarvo/utils.hpp"
#include "quarvo/window.hpp"

namespace quarvo::objective_pipeline {

namespace {

namespace fs = std::filesystem;

// Used when the model gives no slug or cleaning leaves nothing of it.
constexpr std::string_view DEFAULT_EPIC_SLUG = "epic-goals";
// Longest name part of a goal-set file, so that the name always fits the file system.
constexpr std::size_t MAX_EPIC_SLUG_LENGTH = 100;
// Marker lines that open the EPIC section and each GOAL section of the file.
constexpr std::string_view EPIC_MARKER = "# ===EPIC===";
constexpr std::string_view GOAL_MARKER = "# ===GOAL===";
// Status line written under each GOAL marker, marking the goal as not yet done.
constexpr std::string_view OPEN_GOAL_STATUS = "- [ ] **Complete**";

logger::Logger log() { return logger::get("quarvo.objective_pipeline"); }

// Dereferences the terminal window pointer without a check, so a window must be set before any of
// these steps run.
Window& window() { return *get_state().tui; }

// The epic record, made an empty map when there is none yet.
Json& epic_record() {
  // Replaces a missing or non-map epic with an empty map, then returns a reference into the
  // workflow state.
  std::optional<Json>& epic = get_workflow_state().epic;
  if (!epic || !epic->is_object()) epic = Json::object();
  return *epic;
}

bool is_epic_slug_char(char c) {
  // Only ASCII letters, digits, '.', '_' and '-' are kept in a slug; every other character is
  // replaced.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// `text` with every line that would read as a section marker escaped as the
// goal-set reader expects, so that the line stays text (Markdown still shows
// it as written) and cannot open a section of its own.
std::string escape_section_markers(std::string_view text) {
  std::string out;
  // Line endings are preserved: each line's content is escaped and its original ending appended.
  for (const std::string& line : import_objectives::split_lines_keeping_ends(text)) {
    const std::string_view content = import_objectives::line_content(line);
    out += import_objectives::escape_marker_line(content) + line.substr(content.size());
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

// A section body: a text written by a model, without the goal directives it
// may carry (those would take effect when the goal runs), trimmed, then the
// block of directives chosen by the user; marker lines escaped.
std::string section_body(std::string_view text, const std::vector<std::string>& directives) {
  // Removing one directive can join the text around it into another
  // ("#com#yolomit"), so the removal repeats until nothing changes.
  std::string body = pytext::strip(text);
  // Strips and removes directives repeatedly until a pass changes nothing.
  for (std::string previous; body != previous;) {
    previous = body;
    body = pytext::strip(assemble_ticket::strip_all_directives(previous, env::GOAL_DIRECTIVE_REGEX.rows));
  }
  // The user's directives are added after the removal, so they survive. They are still escaped
  // below if a line looks like a marker.
  if (!directives.empty()) body += "\n\n" + join_lines(directives);
  return escape_section_markers(body);
}

// The text of a goal-set file: the EPIC section, then a GOAL section with an
// open status line for each goal of the set.
std::string format_epic_goals(const Json& goal_set, std::string_view epic_text,
                              const std::vector<std::string>& epic_directives,
                              const std::vector<std::string>& goal_directives) {
  // For example, an epic text "E" and one goal "Do x", with no directives, give "#
  // ===EPIC===\n\nE\n\n# ===GOAL===\n- [ ] **Complete**\n\nDo x\n".
  std::string out = std::string(EPIC_MARKER) + "\n\n" + section_body(epic_text, epic_directives);
  // A set with no "goals" key writes the EPIC section only.
  for (const Json& goal : _get_epic_value(goal_set, "goals", Json::array())) {
    out += "\n\n" + std::string(GOAL_MARKER) + "\n" + std::string(OPEN_GOAL_STATUS) + "\n\n" +
           section_body(pytext::py_str(_get_epic_value(goal, "text", "")), goal_directives);
  }
  return out + "\n";
}

// Creates `path` exclusively and writes `data` to it; false when an entry of
// that name exists already. A failed write removes the new file again.
bool create_exclusively(const fs::path& path, std::string_view data) {
  // O_EXCL makes the call fail if any entry of that name exists, a symlink included. The 0666 mode
  // is reduced by the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "Cannot create " + path.string());
  }
  int error = 0;
  // Partial writes continue from where they stopped, and a write interrupted by a signal is
  // retried.
  while (!data.empty() && error == 0) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  // A close error is reported only when no write error came first.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    throw std::system_error(error, std::generic_category(), "Cannot write " + path.string());
  }
  return true;
}

}  // namespace

aio::Task<Json> run_suggest_objectives(bool auto_accept) {
  window().disable_input("Working on the epic");
  Json goal_set = co_await suggest_objectives::suggest_objectives();
  _display_epic_goals(goal_set);
  std::vector<std::string> goal_directives;
  if (auto_accept) {
    // In auto mode, the issue's own directives are applied to every goal and no review happens.
    cout("\nEpic goals auto-accepted in #full-auto mode.", "yellow");
    goal_directives = get_workflow_state().issue.directives;
  } else {
    goal_set = co_await _review_epic_goals(std::move(goal_set));
    goal_directives = co_await _get_goal_directives();
  }
  WorkflowState& workflow = get_workflow_state();
  const Issue& issue = workflow.issue;
  Json& epic = epic_record();
  // Goals and slug are stored after the review, so a regenerated set replaces the first one.
  epic["goals"] = _get_epic_value(goal_set, "goals", Json::array());
  epic["slug"] = _get_epic_value(goal_set, "slug", DEFAULT_EPIC_SLUG);
  std::string epic_text;
  // The epic text comes from the stored epic text if truthy, set by run_refine_objective or
  // _edit_epic. Otherwise it is the clarified goal, and otherwise the raw goal.
  if (epic.contains("text") && pytext::truthy(epic["text"])) {
    epic_text = pytext::py_str(epic["text"]);
  } else if (issue.clarified_goal && !issue.clarified_goal->empty()) {
    epic_text = *issue.clarified_goal;
  } else {
    epic_text = issue.goal;
  }
  epic["text"] = epic_text;
  // The issue's directives go to the EPIC section, and the collected goal directives go to each
  // GOAL section.
  fs::path file = _write_epic_goals(goal_set, epic_text, issue.directives, goal_directives);
  epic_record()["file"] = file.string();
  workflow.input_mode = InputMode::COMMAND;
  co_return goal_set;
}

aio::Task<std::string> _get_epic_feedback() {
  cout("\nPlease provide feedback on the generated goals (Ctrl+S/Ctrl+Enter to submit):");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  window().enable_input("Enter your feedback (Ctrl+S/Ctrl+Enter to submit)");
  co_return co_await window().wait_for_input();
}

aio::Task<Json> _regenerate_after_epic_edit() {
  // Editing restarts generation from scratch; the current goals are not passed to the model.
  co_await _edit_epic();
  window().disable_input("Updating the goals");
  Json goal_set = co_await suggest_objectives::suggest_objectives();
  _display_epic_goals(goal_set);
  co_return goal_set;
}

// Only the last '/'-separated part that is not empty or "." is used. Each run of disallowed
// characters becomes one '-', and dots and dashes are stripped from both ends. For example, "My
// Epic!" gives "My-Epic", and "a/b/../" leaves "..", which strips to empty and falls back to the
// default.
std::string _safe_epic_slug(const Json& slug) {
  std::string text = pytext::truthy(slug) ? pytext::py_str(slug) : std::string(DEFAULT_EPIC_SLUG);
  std::string last;
  for (const std::string& part : pytext::split(text, "/")) {
    if (!part.empty() && part != ".") last = part;
  }
  std::string cleaned;
  bool in_run = false;  // each run of other characters becomes one "-"
  for (char c : last) {
    if (is_epic_slug_char(c)) {
      cleaned += c;
    } else if (!in_run) {
      cleaned += '-';
    }
    in_run = !is_epic_slug_char(c);
  }
  cleaned = pytext::strip(cleaned, ".-");
  // Truncating to 100 characters can leave a trailing dot or dash, so the result is stripped
  // again.
  if (cleaned.size() > MAX_EPIC_SLUG_LENGTH) cleaned = pytext::strip(cleaned.substr(0, MAX_EPIC_SLUG_LENGTH), ".-");
  return cleaned.empty() ? std::string(DEFAULT_EPIC_SLUG) : cleaned;
}

Json _get_epic_value(const Json& item, std::string_view key, Json fallback) {
  // A non-map item or a missing key gives the fallback, while a present null value is returned as
  // null.
  if (item.is_object()) {
    auto found = item.find(key);
    if (found != item.end()) return *found;
  }
  return fallback;
}

void _attach_epic_context(const std::optional<std::string>& epic_text) {
  // Blank text is not attached, and non-blank text is stored unstripped.
  if (epic_text && !pytext::strip(*epic_text).empty()) get_workflow_state().issue.epic_text = *epic_text;
}

aio::Task<Json> _review_epic_goals(Json goal_set) {
  // Loops until the user accepts. "e" discards the current set, and "f" revises it.
  while (true) {
    std::string choice = co_await _get_epic_choice();
    if (choice == "y") co_return goal_set;
    if (choice == "e") {
      goal_set = co_await _regenerate_after_epic_edit();
    } else if (choice == "f") {
      goal_set = co_await _regenerate_after_epic_feedback(std::move(goal_set));
    } else {
      cout("\nInvalid input. Please enter 'Y', 'E' or 'F'.", "red");
    }
  }
}

aio::Task<std::string> _get_epic_choice() {
  cout("\nDo you accept the generated goals?");
  cout("  (Y) Save these goals", "green");
  cout("  (E) Edit the epic and regenerate", "yellow");
  cout("  (F) Give feedback and regenerate", "yellow");
  cout("\nCtrl+R to reset.", "white");
  co_return co_await window().get_choice(std::vector<std::string>{"y", "e", "f"});
}

aio::Task<Json> _regenerate_after_epic_feedback(Json goal_set) {
  std::string feedback = co_await _get_epic_feedback();
  cout("\nFeedback:", "bold");
  cout(feedback, "blue");
  window().disable_input("Updating the goals");
  Json previous_goals = _get_epic_value(goal_set, "goals", Json::array());
  // The previous goals and the feedback go to the model, so the set is revised rather than made
  // anew.
  Json revised = co_await suggest_objectives::suggest_objectives(std::move(previous_goals), std::move(feedback));
  _display_epic_goals(revised);
  co_return revised;
}

aio::Task<void> _edit_epic() {
  cout("\nPlease edit the epic (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
  window().enable_input();
  const Issue& current = get_workflow_state().issue;
  const std::string& prefill = current.clarified_goal ? *current.clarified_goal : current.goal;
  // An empty prefill is skipped. A prefill failure is only logged, and the user types the epic
  // instead.
  if (!prefill.empty()) {
    try {
      window().set_input_text(prefill);
    } catch (const std::exception& e) {
      log()->warn("Could not prefill input field: {}", e.what());
    }
  }
  std::string edited = co_await window().wait_for_input();
  WorkflowState& workflow = get_workflow_state();
  // The edited text replaces the clarified goal and the epic text, earlier clarification answers
  // are cleared, and files are picked again for the new epic.
  workflow.issue.clarified_goal = edited;
  epic_record()["text"] = edited;
  workflow.issue.clarification = std::vector<Clarification>{};
  workflow.last_goal = edited;
  save_last_goal(edited);
  cout("\nUpdated epic:\n", "green");
  cout("---\n\n" + pytext::strip(edited) + "\n\n---", "markdown");
  co_await run_pick_documents();
}

aio::Task<std::vector<std::string>> _get_goal_directives() {
  cout("\nEnter directives to apply to every goal (e.g. #commit):");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  window().enable_input("Enter goal directives (Ctrl+S/Ctrl+Enter to submit)");
  std::string typed = co_await window().wait_for_input();
  // Only the directives parsed from the typed text are kept; any other text is discarded.
  co_return assemble_ticket::parse_user_input(typed).directives;
}

void _display_epic_goals(const Json& goal_set) {
  cout("\nGenerated epic goals (" + pytext::py_str(_get_epic_value(goal_set, "slug", DEFAULT_EPIC_SLUG)) + "):",
       "bold");
  // Goals are numbered from 1 in display order; missing fields show as empty text or "unknown"
  // hours.
  int number = 0;
  for (const Json& goal : _get_epic_value(goal_set, "goals", Json::array())) {
    cout("\n" + std::to_string(++number) + ". " + pytext::py_str(_get_epic_value(goal, "short_desc", "")), "green");
    cout(pytext::strip(pytext::py_str(_get_epic_value(goal, "text", ""))), "markdown");
    cout("Developer time estimate: " + pytext::py_str(_get_epic_value(goal, "dev_time", "unknown")) + " hours", "blue");
  }
}

fs::path _write_epic_goals(const Json& goal_set, const std::string& epic_text,
                           const std::vector<std::string>& epic_directives,
                           const std::vector<std::string>& goal_directives) {
  fs::path folder = get_project_state().project_root / std::string(env::QUARVO_DIR);
  // create_directories succeeds when the folder already exists.
  fs::create_directories(folder);
  std::string slug = _safe_epic_slug(_get_epic_value(goal_set, "slug"));
  std::string text = format_epic_goals(goal_set, epic_text, epic_directives, goal_directives);
  fs::path path = folder / (slug + ".md");
  // Tries slug.md, then slug_1.md, slug_2.md and so on until a name is free. For example, if
  // epic-goals.md exists, the file becomes epic-goals_1.md.
  for (int counter = 1; !create_exclusively(path, text); ++counter) {
    path = folder / (slug + "_" + std::to_string(counter) + ".md");
  }
  cout("\nSaved epic goals to " + path.string(), "blue");
  return path;
}

}  // namespace quarvo::objective_pipeline
