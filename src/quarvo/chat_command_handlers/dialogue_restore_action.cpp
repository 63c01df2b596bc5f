/*
 * Reads a Markdown chat transcript back into the running chat. The command handler checks the name
 * and picks the file, falling back to a ".md" variant. It then reads the file on a worker thread,
 * refusing paths that resolve outside the transcript folder, non-UTF-8 bytes and unreadable files.
 * The parser splits the text into user and assistant messages at role headings. Only when messages
 * were found and a new system message was built are the model and visible histories replaced
 * together. Every failure ends as one printed line, and exceptions are also logged.
 */
#include "quarvo/chat_command_handlers/dialogue_restore_action.hpp"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "platform/pytext/text.hpp"
#include "platform/pytext/utf8.hpp"
#include "quarvo/chat_command_handlers.hpp"
#include "quarvo/chat_command_handlers/dialogue_store_action.hpp"
#include "quarvo/console.hpp"
#include "quarvo/dialogue_pipeline.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo::chat_command_handlers {

namespace fs = std::filesystem;
using Messages = std::vector<nlohmann::ordered_json>;

namespace {

// These are the blanks allowed around a heading's role word. Newline is left out because the text
// is split into lines before this is used.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

// The role word of a heading line ("user", "quarvo" or "assistant"), or empty.
std::string heading_role(std::string_view line) {
  if (!line.starts_with("###")) return {};
  std::size_t i = 3;
  // At least one blank must follow the hashes. So "###User" and "####User" are not headings and
  // stay in the message text.
  if (i >= line.size() || !is_blank(line[i])) return {};
  while (i < line.size() && is_blank(line[i])) ++i;
  std::size_t end = line.size();
  while (end > i && is_blank(line[end - 1])) --end;
  // Trailing blanks are trimmed too, so "### User  " gives "user". Any other word, such as in "###
  // Notes", gives empty and leaves the line in the current block.
  std::string word = pytext::lower(line.substr(i, end - i));
  return word == "user" || word == "quarvo" || word == "assistant" ? word : std::string();
}

// Whether the last path component has an extension: a dot after its first character.
bool has_extension(std::string_view name) {
  // Only '/' is treated as a separator. Examples: "chat" gives false, ".notes" gives false (its
  // only dot is the first character), "a.md" gives true, and "dir.x/chat" looks only at "chat".
  std::size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last.size() > 1 && last.find('.', 1) != std::string_view::npos;
}

// Uses the error_code overload, so a missing or unreadable path counts as "not a regular file"
// instead of throwing.
bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The transcript's text with "\r\n" and "\r" read as "\n". Raises for a file
// that leads out of the transcript folder, cannot be read or is not UTF-8.
std::string read_transcript(const fs::path& folder, const fs::path& path) {
  // canonical follows every link and throws filesystem_error for a missing path. Comparing the
  // canonical paths means a link inside the folder that points elsewhere is refused. An empty
  // relative result (for example on a different root) is refused as well.
  fs::path real = fs::canonical(path);
  fs::path real_folder = fs::canonical(folder);
  auto rel = real.lexically_relative(real_folder);
  if (rel.empty() || *rel.begin() == "..") throw std::runtime_error("the transcript lies outside " + folder.string());
  std::ifstream in(real, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  // The file is read in binary mode, so '\r' bytes reach the conversion loop below instead of
  // being translated by the stream.
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  if (!pytext::is_valid_utf8(raw)) throw std::runtime_error("the transcript is not valid UTF-8");
  std::string text;
  text.reserve(raw.size());
  // Example: "a\r\nb\rc" becomes "a\nb\nc". A "\r\n" pair yields one newline because the '\n' that
  // follows is skipped.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text += raw[i];
    }
  }
  return text;
}

}  // namespace

namespace detail {

// Walks the content one line at a time. `block` gathers the lines after the current heading, each
// with its newline. `flush` turns the block into a message when the next role heading or the end
// of the text arrives, and clears it in either case. So text seen while `role` is still empty is
// discarded.
Messages _parse_transcript(std::string_view content) {
  Messages messages;
  std::string role;
  std::string block;
  auto flush = [&] {
    std::string text = pytext::strip(block);
    if (!role.empty() && !text.empty()) {
      nlohmann::ordered_json m = nlohmann::ordered_json::object();
      // Both "quarvo" and "assistant" headings become assistant messages.
      m["role"] = role == "user" ? "user" : "assistant";
      m["content"] = std::move(text);
      messages.push_back(std::move(m));
    }
    block.clear();
  };
  std::size_t pos = 0;
  // Using "<=" keeps the loop running when `pos` reaches the end after a trailing newline. That
  // last empty line is processed, and then `find` returns npos and the loop breaks.
  while (pos <= content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (std::string word = heading_role(line); !word.empty()) {
      flush();
      role = std::move(word);
    } else {
      block.append(line);
      // The final line has no newline to re-add. Since blocks are stripped in `flush`, the
      // difference never reaches a message.
      if (nl != std::string_view::npos) block += '\n';
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Emits the message opened by the last heading, which has no later heading to trigger its flush.
  flush();
  return messages;
}

}  // namespace detail

aio::Task<void> dialogue_restore_action(std::optional<std::string> filename) {
  if (!filename || filename->empty()) {
    cout("\nUsage: /load <filename>", "yellow");
    co_return;
  }
  if (!detail::is_valid_filename(*filename)) {
    cout("\nInvalid filename. Use only letters, numbers, '_', '-' and '.'.", "red");
    co_return;
  }
  const fs::path folder = get_project_state().project_root / std::string(env::QUARVO_DIR);
  const fs::path typed = folder / *filename;
  fs::path path = typed;
  std::string reported = *filename;
  // The ".md" variant is tried only when the typed name is not a file, has no extension and does
  // not end with ".". For example, "chat" can load "chat.md", but "chat." and "chat.txt" are never
  // extended.
  if (!names_regular_file(path) && !has_extension(*filename) && !filename->ends_with(".")) {
    fs::path variant = typed;
    variant += ".md";
    if (names_regular_file(variant)) {
      path = variant;
      reported = variant.filename().string();
    }
  }
  if (!names_regular_file(path)) {
    // Shows the typed path even when the ".md" variant was also tried.
    cout("\nFile not found: " + typed.string(), "red");
    co_return;
  }

  // Any std::exception from reading, parsing or building the system message is stored here and
  // reported after the try block, with one log line and one red line.
  std::optional<std::string> failure;
  try {
    // `folder` and `path` are captured by value because the lambda runs on another thread while
    // this coroutine is suspended.
    std::string text = co_await aio::to_thread([folder, path] { return read_transcript(folder, path); });
    Messages messages = detail::_parse_transcript(text);
    if (messages.empty()) {
      cout("\nFailed to parse any messages from the transcript.", "red");
      co_return;
    }
    std::string system_message = co_await dialogue_pipeline::build_chat_system_message();
    ChatState& chat = get_chat_state();
    Messages history{nlohmann::ordered_json{{"role", "system"}, {"content", std::move(system_message)}}};
    history.insert(history.end(), messages.begin(), messages.end());
    // The histories are assigned only after every step that can fail has succeeded, so an
    // exception earlier leaves both histories as they were.
    chat.dialogue_memory = std::move(history);
    // The visible history holds only the transcript's messages, without the system message. So the
    // count printed below is the number of parsed messages.
    chat.visible_dialogue_memory = std::move(messages);
    cout("\nSuccessfully loaded " + std::to_string(chat.visible_dialogue_memory.size()) + " messages from " + reported +
             ".",
         "green");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    logger::root()->error("Error loading chat transcript from {}: {}", reported, *failure);
    cout("\nFailed to load chat transcript: " + *failure, "red");
  }
}

// Passes the coroutine to the chat router as its "/load" handler.
void register_dialogue_restore_action() { register_load_handler(dialogue_restore_action); }

}  // namespace quarvo::chat_command_handlers
