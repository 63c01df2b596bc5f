/*
 * Checks a chat history and copies it into the plain role-and-content shape the provider adapters
 * send. The prompt is added as the final user turn unless the history already ends with it.
 */
#include "quarvo/ai/dialogue_memory.hpp"

#include <set>
#include <stdexcept>
#include <string>

namespace quarvo::ai {

namespace {
const std::set<std::string, std::less<>> CANONICAL_ROLES = {"system", "user", "assistant"};
}  // namespace

nlohmann::ordered_json copy_canonical_history(const std::optional<nlohmann::ordered_json>& messages) {
  auto out = nlohmann::ordered_json::array();
  // nullopt and a JSON null both mean no history.
  if (!messages || messages->is_null()) return out;
  if (!messages->is_array()) throw std::invalid_argument("messages must be a list of message dictionaries");
  for (const auto& message : *messages) {
    if (!message.is_object()) throw std::invalid_argument("every history message must be a dictionary");
    const auto role = message.find("role");
    const auto content = message.find("content");
    const bool role_ok =
        role != message.end() && role->is_string() && CANONICAL_ROLES.contains(role->get_ref<const std::string&>());
    if (!role_ok || content == message.end() || !content->is_string()) {
      throw std::domain_error("history messages must contain only text system, user, or assistant messages");
    }
    // Only role and content are kept, so any extra key of a message never reaches a provider.
    out.push_back({{"role", *role}, {"content", *content}});
  }
  return out;
}

nlohmann::ordered_json build_provider_history(const std::optional<nlohmann::ordered_json>& messages,
                                              std::string_view prompt) {
  auto history = copy_canonical_history(messages);
  // Every copied message holds exactly "role" and "content".
  const bool ends_with_prompt = !history.empty() && history.back()["role"] == "user" &&
                                history.back()["content"].get_ref<const std::string&>() == prompt;
  // Covers a caller who has already appended the prompt: a history ending in the user message "fix
  // it", given the prompt "fix it", gains no second copy.
  if (!ends_with_prompt) history.push_back({{"role", "user"}, {"content", std::string(prompt)}});
  return history;
}

}  // namespace quarvo::ai
