#include "quarvo/dialogue_pipeline.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "platform/pytext/text.hpp"
#include "quarvo/ai/invoke_model.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/env.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/project_inventory.hpp"
#include "quarvo/readme_url.hpp"
#include "quarvo/state.hpp"

namespace quarvo::dialogue_pipeline {

namespace {

constexpr const char* CHAT_INSTRUCTIONS_PLACEHOLDER = "==QUA==CHAT_INSTRUCTIONS==RVO==";
constexpr const char* SUMMARY_REQUEST =
    "Please provide a concise bulleted summary of the following conversation segment:\n\n";

std::string help_passage() {
  return std::string(
             "\nYou might be asked questions on how to use the Quarvo console\napp; information on how to use it is "
             "available from the README\nthat can be downloaded from ") +
         QUARVO_README_URL + " using\nthe `page_download` tool.\n";
}

Message chat_message(const char* role, std::string content) {
  Message m = Message::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

// A message's "content" as text: empty when missing or null.
std::string content_text(const Message& message) {
  auto it = message.find("content");
  if (it == message.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool has_role(const Message& message, const char* role) {
  auto it = message.find("role");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

aio::Task<std::size_t> history_tokens(Messages history) {
  co_return co_await aio::to_thread([h = std::move(history)] { return detail::_count_history_tokens(h); });
}

}  // namespace

aio::Task<std::string> build_chat_system_message() {
  std::vector<std::string> files = get_project_state().project_files;
  std::string listing = co_await project_inventory::project_inventory(std::move(files));
  std::string codebase =
      "\nHere's the codebase structure to help you answer questions regarding the codebase:\n\n" + listing + "\n";
  co_return "\n" + std::string(CHAT_INSTRUCTIONS_PLACEHOLDER) + "\n\n" + help_passage() + "\n\n" + codebase + "\n";
}

aio::Task<void> prep_chat() {
  get_chat_state().dialogue_memory = Messages{};
  get_chat_state().thinking_level = ThinkingLevel::DEFAULT;
  std::string system_message = co_await build_chat_system_message();
  ChatState& chat = get_chat_state();
  chat.dialogue_memory.push_back(chat_message("system", std::move(system_message)));
  chat.dialogue_memory.push_back(chat_message("assistant", CHAT_GREETING));
  chat.visible_dialogue_memory = Messages{chat_message("assistant", CHAT_GREETING)};
}

aio::Task<void> compact_dialogue_memory_if_needed() {
  if (get_chat_state().dialogue_memory.empty()) co_return;
  if (co_await history_tokens(get_chat_state().dialogue_memory) <= env::CHAT_TOKEN_THRESHOLD) co_return;
  detail::_remove_tool_messages();
  if (co_await history_tokens(get_chat_state().dialogue_memory) <= env::CHAT_TOKEN_THRESHOLD) co_return;
  long long chat_messages = 0;
  for (const auto& m : get_chat_state().dialogue_memory) {
    chat_messages += has_role(m, "user") || has_role(m, "assistant");
  }
  if (chat_messages < env::CHAT_MIN_MESSAGES) co_return;
  logger::root()->info("Compacting chat history due to token limit exceedance.");
  co_await detail::_perform_compaction();
}

namespace detail {

std::size_t _count_history_tokens(const Messages& history) {
  std::size_t total = 0;
  for (const auto& m : history) total += ai::count_tokens(content_text(m));
  return total;
}

void _remove_tool_messages() {
  Messages kept;
  for (const auto& m : get_chat_state().dialogue_memory) {
    if (has_role(m, "tool")) continue;
    if (has_role(m, "assistant")) {
      auto calls = m.find("tool_calls");
      if (calls != m.end() && !calls->is_null() && !calls->empty()) continue;
    }
    kept.push_back(m);
  }
  get_chat_state().dialogue_memory = std::move(kept);
}

std::optional<std::pair<std::size_t, std::size_t>> _select_compaction_block(const Messages& history,
                                                                            long long target_count) {
  const long long length = static_cast<long long>(history.size());
  auto is = [&](long long i, const char* role) { return has_role(history.at(static_cast<std::size_t>(i)), role); };
  long long first = 0;
  while (first < length && is(first, "system")) ++first;
  if (first == length) first = 0;
  const long long mid = (length + first) / 2;
  long long start = std::max(first, mid - target_count / 2);
  long long end = std::min(start + target_count - 1, length - 1);
  while (start > first && !is(start, "user")) --start;
  if (!is(start, "user")) {
    while (start < length && !is(start, "user")) ++start;
  }
  while (end < length - 1 && !is(end, "assistant")) ++end;
  if (!is(end, "assistant")) {
    while (end > start && !is(end, "assistant")) --end;
  }
  if (start >= end || !is(start, "user") || !is(end, "assistant")) return std::nullopt;
  return std::pair{static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

aio::Task<void> _perform_compaction() {
  const Messages& history = get_chat_state().dialogue_memory;
  auto target_count =
      static_cast<long long>(std::nearbyint(static_cast<double>(history.size()) * env::CHAT_COMPACTION_PERCENT));
  auto block = _select_compaction_block(history, target_count);
  if (!block) co_return;
  auto [start, end] = *block;
  Messages selected(history.begin() + static_cast<std::ptrdiff_t>(start),
                    history.begin() + static_cast<std::ptrdiff_t>(end) + 1);
  std::optional<std::string> summary = co_await _generate_summary(std::move(selected));
  if (!summary || summary->empty()) co_return;
  const std::size_t count = end - start + 1;
  Messages& current = get_chat_state().dialogue_memory;
  current.erase(current.begin() + static_cast<std::ptrdiff_t>(start),
                current.begin() + static_cast<std::ptrdiff_t>(end) + 1);
  current.insert(current.begin() + static_cast<std::ptrdiff_t>(start),
                 chat_message("assistant", "### Conversation Summary (" + std::to_string(count) +
                                               " messages summarized)\n\n" + *summary));
}

aio::Task<std::optional<std::string>> _generate_summary(Messages messages) {
  std::string text;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) text += "\n";
    text += pytext::upper(messages[i].at("role").get<std::string>()) + ": " + content_text(messages[i]);
  }
  std::string prompt = SUMMARY_REQUEST + text;
  std::optional<std::string> failure;
  try {
    nlohmann::ordered_json response =
        co_await ai::invoke_model(ai::get_engine_catalog(LlmPurpose::SUMMARIES), std::move(prompt));
    const auto& first = response.at(0);
    if (first.is_string() && !first.get_ref<const std::string&>().empty()) co_return first.get<std::string>();
    co_return std::nullopt;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  logger::root()->error("Error generating compaction summary: {}", *failure);
  co_return std::nullopt;
}

}  // namespace detail

}  // namespace quarvo::dialogue_pipeline
