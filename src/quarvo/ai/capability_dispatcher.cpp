/*
 * Runs each tool call a model makes and guards against the model simply repeating itself.
 * capability_dispatcher turns the call's arguments into a canonical text and compares tool name
 * and that text (hashed for invoke_mcp_tool) with the task-local repeat record. It then either
 * refuses the call or stores it as the new previous call. After that it fills the spinner text
 * from a per-tool template, runs the tool, restores the record it stored and caps the output
 * length. start_tool_call_session empties the record for a new model attempt.
 */
#include "quarvo/ai/capability_dispatcher.hpp"

#include "quarvo/ai/tool_server_catalog.hpp"

#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include <sodium.h>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/tools/capability_declarations.hpp"
#include "quarvo/env.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/window.hpp"

namespace quarvo::ai {

using nlohmann::ordered_json;

namespace detail {

// Task-local, so each task keeps its own previous call; nullopt until _ensure_repeat_state or
// start_tool_call_session stores a record.
const aio::TaskLocal<std::optional<ToolRepeatRecord>> TOOL_REPEAT_STATE{std::nullopt};

namespace {

// Shared by the warning and the limit error, e.g. tool read_file with {"a":1} gives: read_file
// with parameters {"a":1}.
std::string identity_text(std::string_view tool_name, std::string_view params_json) {
  std::string text(tool_name);
  text += " with parameters ";
  text += params_json;
  text += ".";
  return text;
}

// Lowercase hex of the 32-byte SHA-256 digest, 64 characters; each byte gives two digits, high
// nibble first, so byte 0xa7 becomes "a7".
std::string sha256_hex(std::string_view data) {
  // sodium_init may be called repeatedly; it returns a negative value only when libsodium cannot
  // start.
  if (sodium_init() < 0) {
    throw std::runtime_error("libsodium could not be initialised");
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out += HEX[b >> 4];
    out += HEX[b & 0x0f];
  }
  return out;
}

// json.dumps(default=str): values JSON cannot hold (bytes) become the text of
// their str().
ordered_json with_default_str(const ordered_json& value) {
  // Recurses through objects and arrays so a binary value at any depth becomes its str() text,
  // while keys and their order stay as they were.
  if (value.is_binary()) {
    return pytext::py_str(value);
  }
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = with_default_str(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) {
      out.push_back(with_default_str(item));
    }
    return out;
  }
  return value;
}

// Depth-first search for any binary value, so _serialize_tool_params can skip the rebuilt copy
// when there is none.
bool holds_binary(const ordered_json& value) {
  if (value.is_binary()) {
    return true;
  }
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (holds_binary(item)) {
        return true;
      }
    }
  }
  return false;
}

// The argument under `key` as text: empty when absent, an error when not text.
std::string text_arg(const ordered_json& args, const char* key) {
  // A missing key, or args that are not an object at all, reads as empty text, so that placeholder
  // fills with nothing.
  if (!args.is_object() || !args.contains(key)) {
    return "";
  }
  const auto& value = args.at(key);
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("argument ") + key + " is not text");
  }
  return value.get<std::string>();
}

// Text after the last '/', e.g. "src/app/main.py" gives "main.py"; a path without '/' comes back
// whole, and "dir/" gives empty text.
std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Any failure here, from a non-text argument to a malformed template, is swallowed; no template,
// an empty one or no TUI window leaves the spinner unchanged.
void set_spinner_action(const std::string& tool_name, const ordered_json& args) {
  try {
    auto row = tools::TOOL_ACTION_MAP.find(tool_name);
    if (row == tools::TOOL_ACTION_MAP.end() || row->second.empty()) {
      return;
    }
    std::string text = _process_action_placeholders(row->second, args);
    Window* window = get_state().tui;
    if (window == nullptr) {
      return;
    }
    window->set_spinner_action(std::move(text));
  } catch (const std::exception&) {
    // The spinner text is cosmetic; the tool runs regardless.
  }
}

// An asynchronous function is used when a tool has both kinds; a blocking one runs on a worker
// thread and its result is awaited here.
aio::Task<ordered_json> run_tool(const tools::Tool& tool, ordered_json args) {
  if (tool.async_fn) {
    co_return co_await tool.async_fn(std::move(args));
  }
  if (tool.blocking_fn) {
    co_return co_await aio::to_thread(
        [fn = tool.blocking_fn, args = std::move(args)]() mutable { return fn(std::move(args)); });
  }
  throw std::invalid_argument("Tool " + tool.name + " has no function to run.");
}

}  // namespace

// Returns a copy: callers change it and store it back with TOOL_REPEAT_STATE.set, and any change
// without that set is lost.
ToolRepeatRecord _ensure_repeat_state() {
  if (auto record = TOOL_REPEAT_STATE.get()) {
    return *record;
  }
  TOOL_REPEAT_STATE.set(ToolRepeatRecord{});
  return ToolRepeatRecord{};
}

// For invoke_mcp_tool the identity is the hash of the whole argument text, so the warning and the
// error show that hash rather than the arguments.
std::string _repeat_tracking_params(std::string_view tool_name, std::string_view params_json) {
  if (tool_name == MCP_INVOKE_TOOL) {
    return sha256_hex(params_json);
  }
  return std::string(params_json);
}

// Both optionals are empty in a fresh record, so the first call of a session never counts as a
// repeat.
bool _is_repeat_call(std::string_view tool_name, std::string_view params_json) {
  ToolRepeatRecord record = _ensure_repeat_state();
  return record.last_tool == tool_name && record.last_params_json == params_json;
}

// Called only for a repeat, whose record already holds count 1 or more: the second identical call
// in a row yields 2, the third 3, the fourth 4.
int _increment_repeat_counter() {
  ToolRepeatRecord record = _ensure_repeat_state();
  record.count += 1;
  TOOL_REPEAT_STATE.set(record);
  return record.count;
}

// A new previous call starts its run at count 1, so an identical next call raises the count to 2.
void _reset_repeat_state(std::string_view tool_name, std::string_view params_json) {
  ToolRepeatRecord record = _ensure_repeat_state();
  record.last_tool = std::string(tool_name);
  record.last_params_json = std::string(params_json);
  record.count = 1;
  TOOL_REPEAT_STATE.set(std::move(record));
}

std::string _repeat_warning(std::string_view tool_name, std::string_view params_json) {
  std::string call = identity_text(tool_name, params_json);
  logger::root()->warn("Repeated tool call detected: {}", call);
  return "BLOCKED: Tool calls that are identical to the previous call are not allowed: " + call;
}

void _raise_repeat_limit(std::string_view tool_name, std::string_view params_json) {
  std::string message = "Repeated tool call limit reached: " + identity_text(tool_name, params_json);
  logger::root()->error("{}", message);
  throw QuarvoToolCallRepeatError(message);
}

// Used for argument text and for measuring tool output; a JSON string keeps its characters without
// the surrounding quotes.
std::string _text_form(const ordered_json& value) {
  return value.is_string() ? value.get_ref<const std::string&>() : pytext::py_str(value);
}

std::string _serialize_tool_params(const ordered_json& params) {
  pytext::DumpOptions opts;
  opts.ensure_ascii = true;
  opts.sort_keys = true;
  opts.item_separator = ",";
  opts.key_separator = ":";
  std::string fallback;
  // A successful dump returns here, so the debug log below runs only on the fallback path.
  try {
    return pytext::json_dumps(holds_binary(params) ? with_default_str(params) : params, opts);
  } catch (const std::exception&) {
    try {
      fallback = _text_form(params);
    } catch (const std::exception&) {
      // Last resort: nlohmann's own compact dump, which replaces invalid UTF-8 instead of
      // throwing.
      fallback = params.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    }
  }
  logger::root()->debug("Failed to JSON serialize tool params; falling back to str: {}", fallback);
  return fallback;
}

// Only line feeds are replaced; carriage returns and tabs stay as they are.
std::string _sanitize_arg(std::string_view arg) {
  std::string one_line(arg);
  for (char& c : one_line) {
    if (c == '\n') {
      c = ' ';
    }
  }
  // Length counts code points, not bytes: 35 code points give the first 30 plus "...", 33 in all,
  // while exactly 30 stay unchanged.
  if (pytext::cp_len(one_line) > SANITIZED_ARG_LENGTH) {
    return pytext::cp_slice(one_line, 0, static_cast<long long>(SANITIZED_ARG_LENGTH)) + "...";
  }
  return one_line;
}

// Applies str.format's brace rules to named fields only, e.g. "Reading {file}" with filepath
// "src/a.py" gives "Reading a.py".
std::string _process_action_placeholders(std::string_view action, const ordered_json& args) {
  // Every value is computed up front, so a non-text "command" or "url" throws even when the
  // template never uses it; folder_path alone accepts any JSON value through its text form.
  const std::array<std::pair<std::string_view, std::string>, 8> values = {{
      {"file", last_component(text_arg(args, "filepath"))},
      {"folder", args.is_object() && args.contains("folder_path") ? _text_form(args.at("folder_path")) : ""},
      {"cmd", _sanitize_arg(text_arg(args, "command"))},
      {"query", _sanitize_arg(text_arg(args, "query"))},
      {"url", _sanitize_arg(text_arg(args, "url"))},
      {"server_name", _sanitize_arg(text_arg(args, "server_name"))},
      {"tool_name", _sanitize_arg(text_arg(args, "tool_name"))},
      {"server", _sanitize_arg(text_arg(args, "server"))},
  }};
  std::string out;
  for (std::size_t i = 0; i < action.size(); ++i) {
    char c = action[i];
    // Doubled braces are literal: "{{" gives "{" and "}}" gives "}"; a lone '}' is an error.
    if (c == '}') {
      if (i + 1 < action.size() && action[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw std::invalid_argument("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < action.size() && action[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    // The field runs from the opening brace to the first '}' after it.
    auto close = action.find('}', i + 1);
    if (close == std::string_view::npos) {
      throw std::invalid_argument("Single '{' encountered in format string");
    }
    std::string_view field = action.substr(i + 1, close - i - 1);
    // The name ends where a conversion, format spec, attribute or index would begin, e.g. "file!r"
    // gives the name "file".
    std::string_view name = field.substr(0, field.find_first_of("!:.[{"));
    // An empty or digit-led name is a positional field, which these templates never fill.
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) {
      throw std::invalid_argument("positional placeholder in a spinner template");
    }
    const std::string* value = nullptr;
    for (const auto& [key, text] : values) {
      if (key == name) {
        value = &text;
      }
    }
    // An unknown name drops all substitution and returns the raw template, including parts already
    // filled.
    if (value == nullptr) {
      return std::string(action);
    }
    // A known name followed by anything, such as "{file:>10}", is refused.
    if (name.size() != field.size()) {
      throw std::invalid_argument("unsupported placeholder form in a spinner template");
    }
    out += *value;
    i = close;
  }
  return out;
}

}  // namespace detail

// Stores an empty record, so the next call in this task is compared with nothing.
void start_tool_call_session() { detail::TOOL_REPEAT_STATE.set(detail::ToolRepeatRecord{}); }

aio::Task<ordered_json> capability_dispatcher(const tools::Tool& tool_func, ordered_json args) {
  using namespace detail;
  const std::string tool_name = tool_func.name;
  // The identity is taken here, before args is moved into the tool run.
  const std::string params_json = _serialize_tool_params(args);
  const std::string repeat_params = _repeat_tracking_params(tool_name, params_json);
  // enable_server_capability is never refused as a repeat or cut for length, but it still becomes
  // the previous call below.
  const bool is_mcp_loader = tool_name == MCP_LOADER_TOOL;

  if (!is_mcp_loader && _is_repeat_call(tool_name, repeat_params)) {
    int count = _increment_repeat_counter();
    // For identical calls in a row, the second and third get the BLOCKED text and the fourth
    // throws; a different call in between starts the count again at 1.
    if (count >= REPEAT_LIMIT) {
      _raise_repeat_limit(tool_name, repeat_params);
    }
    co_return _repeat_warning(tool_name, repeat_params);
  }
  // Runs for every call that was not refused, the loader included, so only an unbroken run of the
  // same call counts.
  _reset_repeat_state(tool_name, repeat_params);
  // A model request that the tool makes in this task starts its own record;
  // this request goes on with its own once the tool is done.
  const std::optional<ToolRepeatRecord> own_record = TOOL_REPEAT_STATE.get();

  set_spinner_action(tool_name, args);

  // The outcome is settled first and the record restored before ran.get() returns the result or
  // rethrows the tool's error, so both paths leave this request's record in place.
  auto ran = co_await aio::settle(run_tool(tool_func, std::move(args)));
  TOOL_REPEAT_STATE.set(own_record);
  ordered_json result = ran.get();

  // Measured in code points of the text form: with a limit of N, an output of N+1 is replaced and
  // one of exactly N passes; the tool has already run by then.
  if (!is_mcp_loader && pytext::cp_len(_text_form(result)) > static_cast<std::size_t>(env::TOOL_OUTPUT_CHAR_LIMIT)) {
    co_return "Tool output is over " + std::to_string(env::TOOL_OUTPUT_CHAR_LIMIT) +
        " characters, modify your request to reduce the output length.";
  }
  co_return result;
}

// Built once on first use; a missing key in args makes at() throw inside the tool run, and
// capability_dispatcher passes that on.
const tools::Tool& mcp_invoke_tool() {
  static const tools::Tool tool{
      .name = std::string(detail::MCP_INVOKE_TOOL),
      .async_fn = [](nlohmann::ordered_json args) -> aio::Task<nlohmann::ordered_json> {
        co_return co_await tool_server_catalog::invoke_mcp_tool(
            args.at("alias").get<std::string>(), args.at("arguments"), args.at("rationale").get<std::string>(),
            args.at("mcp_access_policy").get<MCPAccessPolicy>());
      },
      .blocking_fn = {},
  };
  return tool;
}

}  // namespace quarvo::ai
