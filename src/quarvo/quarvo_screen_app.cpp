/*
 * Runs the terminal window of the app: an output log above an input box, with console lines routed
 * into the log and handed to the loop first when they come from another thread. The input box
 * switches between a typing state and a disabled state that shows a spinner with a random tip, and
 * picker choices are read through the same input future as typed text. Work started through
 * start_background_task is tracked so that on_unmount can cancel it, together with the session
 * tasks kept in live_context, within a shutdown deadline. on_mount loads settings and project
 * configuration and starts the start-up tasks. compose must run before any input method, because
 * those throw until the input box exists.
 */
#include "quarvo/quarvo_screen_app.hpp"

#include <algorithm>
#include <cctype>
#include <random>
#include <utility>

#include "platform/aio/asio.hpp"

#include "platform/richtext/renderable.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/config/release_highlights.hpp"
#include "quarvo/config/settings_store.hpp"
#include "quarvo/config/tips.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/headless_objective.hpp"
#include "quarvo/job_supervisor.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/login.hpp"
#include "quarvo/manual_reference_reader.hpp"
#include "quarvo/newer_release_probe.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo {

namespace {

using json = nlohmann::ordered_json;

// Fetched through logger::get on each call, under this module's name.
logger::Logger module_log() { return logger::get("quarvo.quarvo_screen_app"); }

// Each byte goes through unsigned char so that bytes above 127 never reach tolower as negative
// values; upper_ascii does the same.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Python truthiness of a settings value.
bool truthy(const json& v) {
  // Null is false; numbers are true when nonzero; strings, arrays and objects are true when
  // non-empty. For example 0 and [] are false, while "0" is true.
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Joins styled pieces into one Text, so that a single print writes one line in several styles.
richtext::Text runs(std::initializer_list<std::pair<std::string_view, std::string_view>> parts) {
  richtext::Text text;
  for (const auto& [t, style] : parts) {
    text.append(richtext::Text(t, style));
  }
  return text;
}

// Clamped at zero, so a deadline that has passed yields a zero wait rather than a negative one.
double seconds_left(aio::Clock::time_point deadline) {
  double left = std::chrono::duration<double>(deadline - aio::Clock::now()).count();
  return left > 0.0 ? left : 0.0;
}

// The installed version, fixed at build time; empty when the build has none.
constexpr std::string_view INSTALLED_VERSION = QUARVO_INSTALLED_VERSION;

}  // namespace

// The caps of 12 and 10 rows are only starting values; update_input_max_heights replaces them from
// the window height.
tui::StyleSheet QuarvoScreenApp::CSS() {
  return tui::StyleSheet{
      {"Screen", "layout", "vertical"},
      {"Screen", "background", "#2f2f2f"},
      {"#output-area", "width", "100%"},
      {"#output-area", "color", "#ffffff"},
      {"#output-area", "padding", "1"},
      {"#output-area", "overflow-x", "hidden"},
      {"#input-container", "width", "100%"},
      {"#input-container", "background", "#3f3f3f"},
      {"#input-container", "padding", "1"},
      {"#input-container", "height", "auto"},
      {"#input-container", "max-height", "12"},
      {"#input-container", "overflow-y", "hidden"},
      {"TextArea", "width", "100%"},
      {"TextArea", "background", "#2f2f2f"},
      {"TextArea", "color", "#ffffff"},
      {"TextArea", "min-height", "1"},
      {"TextArea", "max-height", "10"},
      {"TextArea", "height", "auto"},
      {"TextArea", "border", "none"},
  };
}

// Registers this app as live_context.tui; the destructor clears that pointer only if it still
// points here.
QuarvoScreenApp::QuarvoScreenApp(LiveContext& context) : tui::App(CSS()), live_context(context) {
  logger::setup_logging(env::LOGGING_LEVEL);
  live_context.tui = this;
}

// Restores the previous console sink only if on_unmount has not already done so, so it is never
// restored twice.
QuarvoScreenApp::~QuarvoScreenApp() {
  if (console_connected_) {
    set_console_sink(std::move(previous_sink_));
  }
  if (live_context.tui == this) {
    live_context.tui = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Background tasks

aio::TaskRef QuarvoScreenApp::start_background_task(aio::Task<void> coroutine, std::optional<std::string> name) {
  // The handle is kept in background_tasks so that on_unmount can cancel it; the done callback
  // removes it again. The callback holds only a weak reference, so a task that finishes after the
  // app is gone changes nothing.
  aio::TaskRef task = background_task(std::move(coroutine), std::move(name));
  background_tasks.push_back(task);
  task.add_done_callback([self = std::weak_ptr(self_)](aio::TaskRef done) {
    if (auto app = self.lock()) {
      std::erase((*app)->background_tasks, done);
    }
  });
  return task;
}

// Returns the non-empty session task slots of live_context without duplicates, since the same task
// may sit in more than one slot.
std::vector<aio::TaskRef> QuarvoScreenApp::owned_session_tasks() const {
  const auto& c = live_context;
  std::vector<aio::TaskRef> out;
  for (const aio::TaskRef* slot :
       {&c.chat.current_chat_task, &c.workflow.current_goal_task, &c.workflow.current_import_objectives_task,
        &c.workflow.current_goals_iteration_task, &c.tasks.current_init_task, &c.tasks.current_reindex_task,
        &c.tasks.auto_login_task, &c.tasks.current_tool_server_settings_task}) {
    if (*slot && std::find(out.begin(), out.end(), *slot) == out.end()) {
      out.push_back(*slot);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The window

std::vector<std::unique_ptr<tui::Widget>> QuarvoScreenApp::compose() {
  std::vector<std::unique_ptr<tui::Widget>> tree;
  tree.push_back(std::make_unique<tui::RichLog>("output-area", /*wrap=*/true, /*auto_scroll=*/true));
  auto container = std::make_unique<tui::Container>("input-container");
  auto box = std::make_unique<RichInputBox>(std::string_view{}, "input");
  // Only a raw pointer is kept; the container owns the box once it is mounted.
  input = box.get();
  input->set_tab_behavior(tui::TabBehavior::INDENT);
  input->focus();
  container->mount(std::move(box));
  tree.push_back(std::move(container));

  // From here on console lines go to the log; from another thread they are
  // handed to the loop first.
  auto& loop_context = aio::Loop::current().context();
  // set_console_sink returns the sink it replaces, and that sink is kept so it can be put back at
  // shutdown. Lines written on the loop thread are printed at once; all others are posted to the
  // loop.
  previous_sink_ = set_console_sink([this, &loop_context](const std::string& text, const std::string& style) {
    if (loop_context.get_executor().running_in_this_thread()) {
      print(text, style);
    } else {
      // A line posted after the app is gone fails the weak lock and is dropped.
      boost::asio::post(loop_context, [self = std::weak_ptr(self_), text, style] {
        if (auto app = self.lock()) {
          (*app)->print(text, style);
        }
      });
    }
  });
  console_connected_ = true;
  return tree;
}

// A style of "markdown", in any case, renders the text as markdown; any other style is applied to
// plain text.
void QuarvoScreenApp::print(std::string_view text, std::string_view style) {
  auto& log = query_one<tui::RichLog>("#output-area");
  if (lower_ascii(style) == "markdown") {
    log.write(richtext::renderable_markdown(std::string(text)));
  } else {
    log.write(richtext::Text(text, style));
  }
}

// The style argument is ignored because the Text already carries its own styles.
void QuarvoScreenApp::print(const richtext::Text& text, std::string_view) {
  query_one<tui::RichLog>("#output-area").write(text);
}

// Ctrl+Q or Meta+Q closes the app and Ctrl+R aborts the running process; each is stopped here so
// no other handler also acts on it.
aio::Task<void> QuarvoScreenApp::on_key(tui::KeyEvent& event) {
  if (event.key == "ctrl+q" || event.key == "meta+q") {
    event.prevent_default();
    event.stop();
    exit();
  } else if (event.key == "ctrl+r") {
    event.prevent_default();
    event.stop();
    co_await abort_process();
  }
  co_return;
}

// These four keys count as urgent.
bool QuarvoScreenApp::urgent_key(const tui::KeyInput& key) const {
  return key.key == "ctrl+q" || key.key == "meta+q" || key.key == "ctrl+r" || key.key == "meta+r";
}

aio::Task<void> QuarvoScreenApp::abort_process() { co_await job_supervisor::abort_process(); }

// Rows come from the argument, else from the screen height once mounted, else 24. For 40 rows,
// half is 20, so the container gets 20 and the text area 18. For 15 rows, half is 7, so the
// minimums of 12 and 10 apply.
void QuarvoScreenApp::update_input_max_heights(std::optional<long long> console_rows) {
  long long rows = 24;
  if (console_rows) {
    rows = *console_rows;
  } else if (is_mounted()) {
    rows = size().height;
  }
  // Floor division of a whole number by 2.
  long long half = rows >= 0 ? rows / 2 : -((-rows + 1) / 2);
  long long container_max = std::max(12LL, half);
  long long text_area_max = std::max(10LL, container_max - 2);
  try {
    // The cap at 1 << 20 keeps the cast to int from overflowing for huge row counts.
    query_one("#input-container").styles().max_height = static_cast<int>(std::min<long long>(container_max, 1 << 20));
  } catch (const std::exception&) {
    // No input container mounted: nothing to size.
  }
  if (input != nullptr) {
    input->styles().max_height = static_cast<int>(std::min<long long>(text_area_max, 1 << 20));
  }
}

void QuarvoScreenApp::on_resize(const tui::ResizeEvent& event) { update_input_max_heights(event.size.height); }

// ---------------------------------------------------------------------------
// The input state

void QuarvoScreenApp::enable_input(std::string placeholder) {
  // The spinner is stopped first because it writes its frames into this same box. Clearing the
  // action and the tip makes the next disable_input start fresh.
  stop_spinner();
  spinner_action.reset();
  current_tip.reset();
  RichInputBox& box = input_box();
  box.set_text("");
  box.set_placeholder(std::move(placeholder));
  box.set_disabled(false);
  box.set_style("opacity", "1.0");
  box.set_style("background", "#2f2f2f");
  box.focus();
}

void QuarvoScreenApp::disable_input(std::string custom_message) {
  // The random engine is seeded once per process. The empty check above keeps size() - 1 from
  // wrapping around.
  spinner_message = std::move(custom_message);
  if (config::TIPS.empty()) {
    current_tip.reset();
  } else {
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, config::TIPS.size() - 1);
    current_tip = std::string(config::TIPS[pick(rng)]);
  }
  RichInputBox& box = input_box();
  box.set_disabled(true);
  box.set_style("opacity", "0.5");
  box.set_style("background", "#404040");
  start_spinner();
}

// Throws logic_error until compose has created the box.
RichInputBox& QuarvoScreenApp::input_box() const {
  if (input == nullptr) {
    throw std::logic_error("The input box does not exist yet.");
  }
  return *input;
}

std::string QuarvoScreenApp::input_text() const { return input_box().text(); }

void QuarvoScreenApp::set_input_text(std::string_view text) { input_box().set_text(text); }

// Unlike enable_input, this leaves the disabled state, the spinner and the styles untouched; it
// only resets the placeholder and the text and takes focus.
void QuarvoScreenApp::offer_input(std::string placeholder) {
  RichInputBox& box = input_box();
  box.set_placeholder(std::move(placeholder));
  box.set_text("");
  box.focus();
}

void QuarvoScreenApp::return_to_command_input() { enable_input(); }

// The future is stored in input_future so it can be resolved from outside; a later call replaces
// the stored future.
aio::Task<std::string> QuarvoScreenApp::wait_for_input() {
  aio::Future<std::string> future;
  input_future = future;
  co_return co_await future.wait();
}

// Keys are lowercased, and an empty or missing list means y/n. For ["a","b"] the placeholder reads
// "Press 'A' or 'B' to make your choice". The input mode is set to PICKER before the box is
// enabled.
aio::Task<std::string> QuarvoScreenApp::get_choice(std::optional<std::vector<std::string>> keys) {
  std::vector<std::string> accepted;
  if (keys && !keys->empty()) {
    for (const auto& k : *keys) {
      accepted.push_back(lower_ascii(k));
    }
  } else {
    accepted = {"y", "n"};
  }
  picker_keys = accepted;
  std::string listed;
  for (const auto& k : accepted) {
    if (!listed.empty()) {
      listed += " or ";
    }
    listed += "'" + upper_ascii(k) + "'";
  }
  live_context.workflow.input_mode = InputMode::PICKER;
  enable_input("Press " + listed + " to make your choice");
  co_return co_await wait_for_input();
}

// ---------------------------------------------------------------------------
// The spinner

aio::Task<void> QuarvoScreenApp::run_spinner() {
  // Each tick rewrites the box text with the frame, the message, the optional action in brackets,
  // "..." and the optional tip; the frame counter wraps through the frames by modulo.
  std::size_t frame = 0;
  try {
    for (;;) {
      std::string line(SPINNER_FRAMES[frame % SPINNER_FRAMES.size()]);
      line += "  " + spinner_message;
      if (spinner_action && !spinner_action->empty()) {
        line += " (" + *spinner_action + ")";
      }
      line += "...";
      if (current_tip && !current_tip->empty()) {
        line += "\n\nTIP: " + *current_tip;
      }
      if (input == nullptr) {
        throw std::logic_error("The input box does not exist yet.");
      }
      input->set_text(line);
      ++frame;
      co_await aio::sleep(SPINNER_INTERVAL);
    }
  } catch (const aio::Cancelled&) {
    if (input != nullptr) {
      input->set_text("");
    }
    throw;
  }
}

// A new spinner starts only when none is running, so repeated calls to disable_input never stack
// spinners.
void QuarvoScreenApp::start_spinner() {
  if (!spinner_task || spinner_task.done()) {
    spinner_task = start_background_task(run_spinner());
  }
}

// Cancels the spinner and drops the handle. The task leaves background_tasks only when its done
// callback runs.
void QuarvoScreenApp::stop_spinner() {
  if (spinner_task) {
    spinner_task.cancel();
  }
  spinner_task = {};
}

// ---------------------------------------------------------------------------
// Start-up and shutdown

aio::Task<void> QuarvoScreenApp::on_mount() {
  // No step suspends: the tasks started here take their first step once every
  // step has taken effect (settings, project configuration, input state).
  logger::root()->info("Quarvo application mounted.");
  analytics::track_startup();
  live_context.tasks.current_tool_server_settings_task =
      start_background_task(load_tool_server_settings_task(), "load_tool_server_settings");
  update_input_max_heights();
  query_one("#output-area").set_can_focus(false);

  // Defaults are filled in and saved straight back, so the settings file holds them from then on.
  live_context.user_settings = config::ensure_default_user_settings(config::load_user_settings());
  config::save_user_settings(live_context.user_settings);
  if (live_context.user_settings.contains("logging") && truthy(live_context.user_settings["logging"])) {
    logger::setup_tool_call_logging();
  }
  live_context.project.project_config = config::load_project_config();
  // The file list is built on a worker thread from what the loop read here, and
  // published on the loop.
  start_background_task(
      [](std::filesystem::path root, std::vector<std::string> names) -> aio::Task<void> {
        auto files = co_await codebase::walk_project_files(std::move(root), std::move(names));
        get_project_state().project_files = std::move(files);
      }(live_context.project.project_root, codebase::_ignore_file_names(live_context.project.project_config)),
      "set_project_files");
  get_workflow_state().last_goal = load_last_goal();
  start_background_task(release_probe::newer_release_probe(), "newer_release_probe");
  try {
    // Checkpoints taken meanwhile wait until the deletion has finished.
    auto cleanup = std::make_shared<checkpoints::StartupCleanup>();
    start_background_task(
        [](std::shared_ptr<checkpoints::StartupCleanup> job) -> aio::Task<void> {
          co_await aio::to_thread([job] { job->run(); });
        }(std::move(cleanup)),
        "cleanup_checkpoints_on_startup");
  } catch (const std::exception& e) {
    logger::root()->error("Failed to schedule checkpoint cleanup task: " + std::string(e.what()));
  }
  // Started at every start-up; the task decides whether the saved login allows
  // it to sign in, and hands the input back when it ends.
  live_context.tasks.auto_login_task = start_background_task(login::attempt_auto_login());
  start_background_task([]() -> aio::Task<void> { co_await manual_reference_reader::manual_reference_reader(); }(),
                        "manual_reference_reader");

  print_welcome();

  // Auto login counts as on when "login" is not an object or has no "auto" key. A token is found
  // only when "login" is an object. For example {"token": …} without "auto" disables the input
  // while the login task runs; otherwise the command input is offered.
  json login = live_context.user_settings.contains("login") ? live_context.user_settings["login"] : json::object();
  bool auto_login = !login.is_object() || !login.contains("auto") || truthy(login["auto"]);
  bool has_token = login.is_object() && login.contains("token");
  if (auto_login && has_token) {
    disable_input("Logging you in");
  } else {
    receive_command();
  }
  const json& cli = live_context.cli_options;
  // A headless goal starts only when the CLI "goal" option is truthy.
  if (cli.is_object() && cli.contains("goal") && truthy(cli["goal"])) {
    start_background_task(headless_objective::headless_objective(), "headless_objective");
  }
  co_return;
}

void QuarvoScreenApp::print_welcome() {
  std::string version_line = "(Preview Release)";
  if (INSTALLED_VERSION.empty()) {
    logger::root()->warn("Could not determine current quarvo version for display. Using default message.");
  } else {
    version_line = "(Preview release: v" + std::string(INSTALLED_VERSION) + ")";
  }
  print("Welcome to Quarvo! \U0001F918", "bold");
  print(version_line, "default");
  print(runs({{"\nWorking directory: ", "default"}, {live_context.project.project_root.string(), "green"}}));
  print("\n\U0001F446 Make sure the working directory above is the project root.", "yellow");
  if (!config::RELEASE_HIGHLIGHTS.empty()) {
    print("\nNew Features:", "bold");
    for (auto highlight : config::RELEASE_HIGHLIGHTS) {
      print("  \u2022 " + std::string(highlight), "default");
    }
  }
  // The setup steps are shown only while the project is not initialised.
  if (!is_initialised()) {
    print("\nSteps to start Quarvin'! \U0001F918\n", "bold");
    print(runs({{"  1. Log in using ", "default"}, {"/login", "green"}}));
    print(runs({{"  2. Add funds to your account using ", "default"}, {"/add-funds <amount>", "green"}}));
    print(runs({{"  3. Initialise Quarvo using ", "default"}, {"/init", "green"}}));
    print(runs({{"\nOnce ready, tell Quarvo your goal using ", "default"}, {"/goal", "green"}}));
    print(runs({{"\nChat with Quarvo about your codebase using ", "default"}, {"/chat", "green"}}));
  }
  print(runs({{"\nEnter ", "default"}, {"/help", "green"}, {" for instructions.", "default"}}));
  print("\nSuggested workflows:", "bold");
  print(runs({{"  \u2022 If you know what you want, e.g. a new feature, use ", "default"},
              {"/goal", "green"},
              {".", "default"}}));
  print(runs({{"  \u2022 If unsure, e.g. debugging, start in ", "default"},
              {"/chat", "green"},
              {" to understand the issue, then ask the AI to launch a goal in the chat.", "default"}}));
}

// Every tracked background task, each session task and the spinner is cancelled if unfinished.
// Shutdown then waits no longer than the smaller of what remains of the deadline and
// SHUTDOWN_WAIT_SECONDS. The tool server links are then closed with whatever time still remains.
aio::Task<void> QuarvoScreenApp::on_unmount() {
  auto deadline = aio::Clock::now() +
                  std::chrono::duration_cast<aio::Duration>(std::chrono::duration<double>(SHUTDOWN_DEADLINE_SECONDS));
  std::vector<aio::TaskRef> to_stop = background_tasks;
  for (const auto& t : owned_session_tasks()) {
    if (std::find(to_stop.begin(), to_stop.end(), t) == to_stop.end()) {
      to_stop.push_back(t);
    }
  }
  live_context.workflow.issue.yolo = false;
  if (spinner_task && std::find(to_stop.begin(), to_stop.end(), spinner_task) == to_stop.end()) {
    to_stop.push_back(spinner_task);
  }
  for (auto& t : to_stop) {
    if (!t.done()) {
      t.cancel();
    }
  }
  try {
    stop_spinner();
    double left = seconds_left(deadline);
    if (!to_stop.empty() && left > 0.0) {
      double wait = std::min(left, SHUTDOWN_WAIT_SECONDS);
      co_await aio::wait(to_stop, std::chrono::duration_cast<aio::Duration>(std::chrono::duration<double>(wait)));
    }
  } catch (const std::exception& e) {
    module_log()->error("Failed while stopping application background work. {}", e.what());
  }
  // settle captures the outcome, so the sessions are cleared before any cancellation is re-raised
  // or any failure is logged.
  auto closed = co_await aio::settle(live_context.tool_server_link_manager.aclose(seconds_left(deadline)));
  // The servers are stopped: drop the proxies now, while the loop their transports were made on still runs.
  mcp_server_sessions.clear();
  closed.raise_if_cancelled();
  if (closed.failed()) {
    try {
      std::rethrow_exception(closed.error());
    } catch (const std::exception& e) {
      module_log()->error("Failed while closing MCP sessions during application shutdown. {}", e.what());
    }
  }
  // Resets the flag so that the destructor does not restore the sink a second time.
  if (console_connected_) {
    set_console_sink(std::move(previous_sink_));
    console_connected_ = false;
  }
}

}  // namespace quarvo
