/*
 * Turns chat messages into Markdown text, picks a file name, and writes the file under the project
 * root's QUARVO_DIR on a worker thread. The saved path is printed afterwards. transcript_text and
 * transcript_file_name depend only on their input and the clock. store_dialogue_record catches
 * every std::exception they or the write raise and logs it instead of passing it on.
 */
#include "quarvo/store_dialogue_record.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/pytext/text.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo {

namespace {

namespace fs = std::filesystem;

std::string text_field(const nlohmann::ordered_json& message, const char* key) {
  auto it = message.find(key);
  // A missing or null field reads as empty; a non-text value throws, which abandons the whole
  // transcript.
  if (it == message.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string("A message's ") + key + " is not text.");
  return it->get<std::string>();
}

std::string heading(const std::string& role) {
  if (role == "user") return "User";
  if (role == "assistant" || role == "quarvo") return "Quarvo";
  if (role.empty()) return "Message";
  // Sliced by code point so the first character is capitalised whole: "system" becomes "System".
  // The role arrives lower-cased from transcript_text.
  return pytext::upper(pytext::cp_slice(role, 0, 1)) + pytext::cp_slice(role, 1);
}

// A name has an extension when, past its leading dots, a dot remains.
bool has_extension(std::string_view name) {
  // ".bashrc" has no extension and becomes ".bashrc.md", while "notes.txt" is kept as is.
  const auto first = name.find_first_not_of('.');
  return first != std::string_view::npos && name.find('.', first) != std::string_view::npos;
}

void store_document(const fs::path& path, const std::string& text) {
  // Truncation means an existing file of the same name is replaced.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot open " + path.string() + " for writing.");
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Checked after close so that a failure surfacing at the final flush is still reported.
  if (!out) throw std::runtime_error("Cannot write " + path.string() + ".");
}

}  // namespace

namespace detail {

std::string transcript_text(const std::vector<nlohmann::ordered_json>& messages) {
  std::string text;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    if (!message.is_object()) throw std::invalid_argument("A chat message is not a map.");
    // A blank line separates blocks, because each block already ends with "\n".
    if (i > 0) text += "\n";
    text += "### " + heading(pytext::lower(text_field(message, "role"))) + "\n";
    text += text_field(message, "content") + "\n";
  }
  return text;
}

std::string transcript_file_name(const std::optional<std::string>& filename) {
  if (filename && !filename->empty()) return has_extension(*filename) ? *filename : *filename + ".md";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  // The stamp is 19 characters, which fits the buffer. Two saves in the same second get the same
  // name, and the later one overwrites.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string("chat_transcript_") + stamp + ".md";
}

}  // namespace detail

aio::Task<void> store_dialogue_record(std::vector<nlohmann::ordered_json> messages,
                                      std::optional<std::string> filename) {
  try {
    const std::string text = detail::transcript_text(messages);
    const std::string name = detail::transcript_file_name(filename);
    const fs::path root = get_project_state().project_root;
    const fs::path path = root / env::QUARVO_DIR / name;
    // Created from the full path's parent, so a name containing "/" also gets its subdirectories.
    fs::create_directories(path.parent_path());
    // Path and text are captured by copy, so the worker thread owns its own data.
    co_await aio::to_thread([path, text] { store_document(path, text); });
    // Printed only after the write succeeded; any failure above skips straight to the log line.
    cout("\nChat transcript saved to: " + root.string() + "/" + std::string(env::QUARVO_DIR) + "/" + name, "green");
  } catch (const std::exception& e) {
    logger::root()->error("Failed to save chat transcript: {}", e.what());
  }
}

}  // namespace quarvo
