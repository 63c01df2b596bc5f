/*
 * Runs a model request across a list of fallback models. Each model is tried in order after a
 * context-headroom check. An attempt goes to the provider adapter chosen by family or the generic
 * flag, and one balance top-up and retry follows an HTTP 402. Replies are checked against any
 * reply model, and a failed attempt moves on to the next model. A task-local flag decides which
 * request may roll the project back to its checkpoint after a failure. Each request runs in a
 * spawned task with its own MCP tool scope.
 */
#include "quarvo/ai/invoke_model.hpp"

#include <algorithm>
#include <any>
#include <cmath>
#include <deque>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/http/http.hpp"
#include "quarvo/ai/capability_dispatcher.hpp"
#include "quarvo/ai/gemini.hpp"
#include "quarvo/ai/generic.hpp"
#include "quarvo/ai/llm.hpp"
#include "quarvo/ai/openai.hpp"
#include "quarvo/ai/tool_server_catalog.hpp"
#include "quarvo/ai/verify_closing_reply.hpp"
#include "quarvo/analytics.hpp"
#include "quarvo/balance.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/console.hpp"
#include "quarvo/env.hpp"
#include "quarvo/exceptions.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/skyvault.hpp"
#include "quarvo/state.hpp"

namespace quarvo::ai {

using Json = nlohmann::ordered_json;

// Added to a request's tool list when the tool-server catalog is enabled, after its own tools,
// with duplicates dropped.
const std::vector<std::string> MCP_LOADER_TOOLS = {"seek_server_capabilities", "seek_server_assets",
                                                   "enable_server_capability", "open_server_asset"};

ProviderAdapters& provider_adapters() {
  // Built once and returned by mutable reference, so an adapter can be replaced for the whole
  // process; _invoke_llm refuses an empty one.
  static ProviderAdapters adapters{
      .call_generic_llm = call_generic_llm,
      .call_gemini_llm = call_gemini_llm,
      .call_openai_llm = call_openai_llm,
  };
  return adapters;
}

namespace {

// Whether requests made by the running task may revert the goal's checkpoint.
const aio::TaskLocal<bool> OWNS_CHECKPOINT{false};

logger::Logger log() { return logger::root(); }

// The goal's current checkpoint id, when there is one.
std::optional<std::string> current_checkpoint() {
  const auto& id = get_issue().checkpoint_id;
  // An empty checkpoint id counts the same as none.
  if (!id || id->empty()) return std::nullopt;
  return *id;
}

// Puts the project back to the checkpoint that was current when the failed
// attempt began, undoing any automatic checkpoint the attempt's edits took.
void revert_if_owned(bool owned, const std::optional<std::string>& attempt_checkpoint) {
  if (!owned) return;
  if (attempt_checkpoint) {
    // With a recorded checkpoint the project is rewound to that id; without one the plain revert
    // is used.
    checkpoints::rewind_to_checkpoint(*attempt_checkpoint);
  } else {
    checkpoints::revert_to_checkpoint();
  }
}

}  // namespace

// Sets the flag only for the calling task; _invoke_model reads it and clears it for everything
// that runs inside the request.
void claim_checkpoint_for_requests(bool owned) { OWNS_CHECKPOINT.set(owned); }

namespace detail {

// ---- reply check ----

void _validate_response_format_if_requested(const Json& response_array, const ModelCallParams& params) {
  // Nothing is checked when no reply model was asked for or the reply list is empty, as after a
  // turn-cap ending.
  if (!params.response_format || !response_array.is_array() || response_array.empty()) return;
  const Json& first = response_array[0];
  Json item;
  // A text reply is parsed first; a parse failure is logged and raised as std::invalid_argument
  // nesting the parse error.
  if (first.is_string()) {
    try {
      item = Json::parse(first.get<std::string>());
    } catch (const Json::parse_error& e) {
      log()->error("Failed to decode JSON from LLM response: {}", e.what());
      std::throw_with_nested(std::invalid_argument("LLM response was not valid JSON."));
    }
  } else {
    item = first;
  }
  try {
    // A failed validation is logged and rethrown unchanged, so the fail-over loop treats it like
    // any other failed attempt.
    params.response_format->validate(item);
  } catch (const ReplyValidationError& e) {
    log()->error("LLM response failed validation against the reply model: {}", e.what());
    throw;
  }
}

// ---- headroom ----

std::optional<long long> _get_effective_context_size(LlmModel model) {
  std::optional<long long> own = value(model).context_size;
  const auto& replica = replica_of(model);
  // A model's own context size wins; the replica's is used only when the model has none, and an
  // unknown replica name gives no size, so no skip.
  if (replica && !replica->empty() && !own) {
    auto replicated = llm_model_from_name(*replica);
    if (!replicated) return std::nullopt;
    return value(*replicated).context_size;
  }
  return own;
}

bool _should_skip_for_headroom(const std::string& prompt, LlmModel model) {
  const long long tokens = static_cast<long long>(count_tokens(prompt, id(model)));
  const auto window = _get_effective_context_size(model);
  if (!window) return false;
  const int percent = static_cast<int>(env::HEADROOM_PERCENT * 100);
  // Two checks. A prompt larger than the whole window is skipped outright. Past that, one above
  // the window less the headroom share is skipped too. For example, with a window of 1000 and a
  // headroom of 0.25, the threshold is floor(1000 * 0.75) = 750, so a 760-token prompt is skipped
  // while a 750-token one goes ahead.
  if (tokens > *window) {
    log()->info("Skipping model {}: prompt {} exceeds context {} (Headroom: {}%)", name(model), tokens, *window,
                percent);
    return true;
  }
  const auto threshold = static_cast<long long>(std::floor(static_cast<double>(*window) * (1 - env::HEADROOM_PERCENT)));
  if (tokens > threshold) {
    log()->info("Skipping model {}: prompt {} > threshold {} (context {}, Headroom: {}%)", name(model), tokens,
                threshold, *window, percent);
    return true;
  }
  return false;
}

// ---- one attempt ----

bool _exception_is_402(std::exception_ptr exc) {
  // Walks the cause chain breadth-first through std::nested_exception. The seen list stops a
  // pointer that appears twice from being walked again.
  std::vector<std::exception_ptr> seen;  // by identity; chains are short
  std::deque<std::exception_ptr> queue{exc};
  while (!queue.empty()) {
    std::exception_ptr e = queue.front();
    queue.pop_front();
    if (!e || std::find(seen.begin(), seen.end(), e) != seen.end()) continue;
    seen.push_back(e);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& error) {
      if (auto* status = dynamic_cast<const http::StatusError*>(&error); status && status->status() == 402) {
        return true;
      }
      // Only std::exception-based errors are examined; a status other than 402 lets the walk go on
      // into the nested cause.
      if (auto* nested = dynamic_cast<const std::nested_exception*>(&error)) queue.push_back(nested->nested_ptr());
    } catch (...) {
      // Neither a status nor a cause to follow.
    }
  }
  return false;
}

aio::Task<bool> _attempt_top_up() {
  std::optional<std::string> failure;
  try {
    // Success returns what ensure_balance reports. Any exception becomes a logged warning and
    // false, so a failing top-up never replaces the original 402.
    co_return co_await balance::ensure_balance();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log()->warn("ensure_balance raised an exception: {}", *failure);
  co_return false;
}

aio::Task<ReplyPair> _invoke_with_retry(LlmModel model, std::string prompt, ModelCallParams params, bool use_generic,
                                        std::optional<double> proxy_timeout, MCPAccessPolicy mcp_access_policy) {
  log()->info("Attempting LLM call with model: {} ({})", name(model), to_string(family(model)));
  // Fresh tool-call and closing-reply sessions for this attempt; they are restarted again before
  // the retry so it begins the same way.
  start_tool_call_session();
  start_closing_reply_session();

  auto first = co_await aio::settle(_invoke_llm(model, prompt, params, use_generic, proxy_timeout, mcp_access_policy));
  if (first.ok()) co_return first.get();
  // Cancellation is passed on as such, never mistaken for a failure to retry or fail over.
  first.raise_if_cancelled();
  const std::exception_ptr first_error = first.error();
  // Only a 402 anywhere in the cause chain leads to a top-up; every other error is rethrown
  // unchanged.
  if (!_exception_is_402(first_error)) std::rethrow_exception(first_error);

  log()->info("Detected HTTP 402 from LLM proxy: attempting top-up");
  if (co_await _attempt_top_up()) {
    log()->info("Top-up succeeded; retrying LLM call once");
    start_tool_call_session();
    start_closing_reply_session();
    // Only one retry; its errors, a second 402 included, reach the caller directly.
    co_return co_await _invoke_llm(model, std::move(prompt), std::move(params), use_generic, proxy_timeout,
                                   mcp_access_policy);
  }

  cout("\nInsufficient balance, unable to continue.", "red");
  analytics::track_low_balance(get_state().auth.user_id);
  log()->warn("Auto top-up failed; aborting due to insufficient balance");
  // Rethrowing inside a try lets the balance error carry the original failure as its nested cause.
  try {
    std::rethrow_exception(first_error);
  } catch (...) {
    std::throw_with_nested(std::runtime_error("Insufficient balance, unable to continue."));
  }
}

// ---- provider dispatch ----

std::optional<std::string> _history_current_prompt(const ModelCallParams& params, const std::string& prompt) {
  // Detects a history whose last entry is already the user turn for this prompt.
  if (!params.messages || !params.messages->is_array() || params.messages->empty()) return std::nullopt;
  const Json& last = params.messages->back();
  if (!last.is_object()) return std::nullopt;
  auto role = last.find("role");
  if (role == last.end() || *role != "user") return std::nullopt;
  auto content = last.find("content");
  if (content == last.end() || !content->is_string() || content->get<std::string>() != prompt) return std::nullopt;
  // Then the prompt is passed on unsanitised, so the text matches the copy already in the history.
  return prompt;
}

aio::Task<ReplyPair> _invoke_llm(LlmModel model, std::string prompt, ModelCallParams params, bool use_generic,
                                 std::optional<double> proxy_timeout, MCPAccessPolicy mcp_access_policy) {
  const std::optional<std::string> history_prompt = _history_current_prompt(params, prompt);
  auto& services = provider_adapters();
  const LlmFamily model_family = family(model);

  const ProviderAdapters::Adapter* adapter = nullptr;
  const char* adapter_name = nullptr;
  std::string text;
  // The generic flag overrides the family; OpenAI and Gemini models then also go through the
  // generic adapter with the OpenAI-style sanitiser.
  if (use_generic) {
    adapter = &services.call_generic_llm;
    adapter_name = "call_generic_llm";
    text = history_prompt ? *history_prompt : sanitise_text_for_openai(prompt);
  } else if (model_family == LlmFamily::OPENAI) {
    adapter = &services.call_openai_llm;
    adapter_name = "call_openai_llm";
    // Only the OpenAI branch gives the sanitiser the model id.
    text = history_prompt ? *history_prompt : sanitise_text_for_openai(prompt, id(model));
  } else if (model_family == LlmFamily::GEMINI) {
    adapter = &services.call_gemini_llm;
    adapter_name = "call_gemini_llm";
    text = history_prompt ? *history_prompt : sanitise_text_for_gemini(prompt);
  } else {
    adapter = &services.call_generic_llm;
    adapter_name = "call_generic_llm";
    text = history_prompt ? *history_prompt : sanitise_text_for_openai(prompt);
  }
  // An adapter slot may have been emptied through provider_adapters(); that is reported by name
  // instead of being called.
  if (!*adapter) {
    const std::string message = std::string("No provider adapter is available: ") + adapter_name;
    log()->error("{}", message);
    throw std::runtime_error(message);
  }
  co_return co_await (*adapter)(model, std::move(text), std::move(params), proxy_timeout, mcp_access_policy);
}

void _enable_mcp_tool_loader(ModelCallParams& params) {
  if (!params.tools) return;
  std::vector<std::string> tools;
  std::set<std::string> seen;
  auto add = [&](const std::string& name) {
    // Keeps the first occurrence of each name, so ["a", "seek_server_assets"] becomes ["a",
    // "seek_server_assets", "seek_server_capabilities", "enable_server_capability",
    // "open_server_asset"].
    if (seen.insert(name).second) tools.push_back(name);
  };
  for (const auto& name : *params.tools) add(name);
  for (const auto& name : MCP_LOADER_TOOLS) add(name);
  params.tools = std::move(tools);
}

// ---- the fail-over loop ----

aio::Task<Json> _invoke_model(std::vector<LlmModel> models, std::string prompt, std::optional<ModelCallParams> params,
                              std::optional<double> proxy_timeout, bool use_generic, bool enable_tool_server_catalog,
                              MCPAccessPolicy mcp_access_policy) {
  // Only the task that owns the checkpoint reverts it; nothing run inside this
  // request (its tools, a nested request) may.
  const bool owns_checkpoint = OWNS_CHECKPOINT.get();
  // Cleared in this request's task, so tools and nested requests run from it see false and never
  // revert.
  OWNS_CHECKPOINT.set(false);

  // The sign-in token is checked once per request, before any model is tried.
  co_await skyvault::ensure_valid_token();
  ModelCallParams model_params = params ? *params : ModelCallParams{};
  if (enable_tool_server_catalog) _enable_mcp_tool_loader(model_params);

  std::exception_ptr last_exception;
  int failover_count = 0;
  const std::optional<std::string> user_id = get_state().auth.user_id;

  // Set before the loop as well, so that when every model is skipped for headroom the final revert
  // still has the checkpoint current at the start.
  std::optional<std::string> attempt_checkpoint = owns_checkpoint ? current_checkpoint() : std::nullopt;
  for (LlmModel model : models) {
    if (_should_skip_for_headroom(prompt, model)) continue;
    // Re-read before each model, because a failed attempt's revert, or edits the attempt made, may
    // have moved the current checkpoint.
    if (owns_checkpoint) attempt_checkpoint = current_checkpoint();
    std::exception_ptr failure;
    try {
      ReplyPair result =
          co_await _invoke_with_retry(model, prompt, model_params, use_generic, proxy_timeout, mcp_access_policy);
      // A reply that fails the reply-model check counts as this model's failure and leads to the
      // next model.
      _validate_response_format_if_requested(result.first, model_params);
      co_return std::move(result.first);
    } catch (const QuarvoAbortChat&) {
      // An abort ends the whole request at once, with no revert, no fail-over and no analytics.
      throw;
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    last_exception = failure;
    // Each failed attempt is rolled back before the next model starts, so that model works on the
    // project as it was.
    revert_if_owned(owns_checkpoint, attempt_checkpoint);
    log()->warn("LLM call with {} failed: {}", name(model), message_of(failure));
    ++failover_count;
    analytics::track_model_failover(user_id, std::string(name(model)), std::string(to_string(family(model))),
                                    failover_count);
  }

  log()->error("All configured LLM models failed.");
  analytics::track_all_models_fail(user_id);
  // Also reached with nothing tried; the revert then uses the checkpoint read before the loop.
  revert_if_owned(owns_checkpoint, attempt_checkpoint);
  // The last model's error is raised; only when no attempt failed with an exception (an empty list
  // or every model skipped) is the generic error raised instead.
  if (last_exception) std::rethrow_exception(last_exception);
  throw std::runtime_error("No LLM models were provided or all models failed without an explicit exception.");
}

}  // namespace detail

aio::Task<Json> invoke_model(std::vector<LlmModel> models, std::string prompt, std::optional<ModelCallParams> params,
                             std::optional<double> proxy_timeout, bool use_generic, bool enable_tool_server_catalog,
                             MCPAccessPolicy mcp_access_policy) {
  // A task of its own: what the request sets in its task-local values stays in it.
  auto request = aio::spawn(
      [](std::vector<LlmModel> models, std::string prompt, std::optional<ModelCallParams> params,
         std::optional<double> proxy_timeout, bool use_generic, bool enable_tool_server_catalog,
         MCPAccessPolicy mcp_access_policy) -> aio::Task<Json> {
        // Ends the MCP tool scope when the spawned coroutine's frame is destroyed, on success,
        // error or cancellation alike.
        struct EndScope {
          tool_server_catalog::McpToolScopeToken token;
          ~EndScope() {
            try {
              tool_server_catalog::end_mcp_tool_scope(std::move(token));
            } catch (const std::logic_error&) {
              // A frame destroyed outside its task leaves that task's scope alone.
            }
          }
        } end_scope{tool_server_catalog::begin_mcp_tool_scope()};
        co_return co_await detail::_invoke_model(std::move(models), std::move(prompt), std::move(params), proxy_timeout,
                                                 use_generic, enable_tool_server_catalog, mcp_access_policy);
      }(std::move(models), std::move(prompt), std::move(params), proxy_timeout, use_generic, enable_tool_server_catalog,
                                            mcp_access_policy),
      "invoke_model");
  // Waits for the spawned task and passes on its result or error.
  co_return co_await request.join();
}

void abort_on_refused_top_up(const std::exception_ptr& error) {
  // Anything without a 402 in its chain is left for the caller to handle; this returns without
  // throwing.
  if (!detail::_exception_is_402(error)) return;
  try {
    std::rethrow_exception(error);
  } catch (...) {
    // A 402 becomes QuarvoAbortChat nesting the original, so the fail-over loop stops instead of
    // trying the next model.
    std::throw_with_nested(QuarvoAbortChat("Insufficient balance, unable to continue."));
  }
}

}  // namespace quarvo::ai
