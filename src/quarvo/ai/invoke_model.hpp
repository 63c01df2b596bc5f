#pragma once

// The single entry of every model request: tries the models in order, skips
// those whose context window the prompt would crowd, retries once after an
// automatic top-up when the backend answers 402, validates the reply, and
// fails over to the next model after any other failure.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"
#include "quarvo/ai/model_call_params.hpp"
#include "quarvo/engine_catalog.hpp"
#include "quarvo/enums.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai {

// Returns the reply list of the first model that answers with a valid reply.
// The request runs in a task of its own, so the task-local values that it sets
// (the loaded MCP tools, the tool-call repeat record, the bad closing-reply
// count) never leak into the caller, and a request made from inside another
// request's tool leaves the outer request's values alone. Cancellation and
// QuarvoAbortChat pass through; after the last failed model its error is raised.
aio::Task<nlohmann::ordered_json> invoke_model(std::vector<LlmModel> models, std::string prompt,
                                               std::optional<ModelCallParams> params = std::nullopt,
                                               std::optional<double> proxy_timeout = std::nullopt,
                                               bool use_generic = false, bool enable_tool_server_catalog = false,
                                               MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);

// Marks the running task, and the tasks it starts from now on, as the owner of
// the current goal's checkpoint: a model request made by it puts the project
// files back to the checkpoint that was current when the failed model's
// attempt began (automatic checkpoints taken during the attempt are undone),
// after each failed model and once more when all have failed. Requests made by
// other tasks (summaries, chat) and requests made from inside another request
// never revert.
void claim_checkpoint_for_requests(bool owned = true);

// The provider adapters, one per family route: call_generic_llm,
// call_gemini_llm and call_openai_llm unless replaced (tests install doubles);
// an unset entry fails the model that needs it.
struct ProviderAdapters {
  using Adapter =
      std::function<aio::Task<ReplyPair>(LlmModel model, std::string prompt, ModelCallParams params,
                                         std::optional<double> proxy_timeout, MCPAccessPolicy mcp_access_policy)>;
  Adapter call_generic_llm;
  Adapter call_gemini_llm;
  Adapter call_openai_llm;
};

ProviderAdapters& provider_adapters();

// The four MCP loader tools, in the order they are offered.
extern const std::vector<std::string> MCP_LOADER_TOOLS;

// For runs that make many requests in a row: an invoke_model error that still
// carries a payment-required status means its top-up was refused, so this
// raises QuarvoAbortChat (the error as its cause) and the run ends instead of
// asking again. Returns for any other error.
void abort_on_refused_top_up(const std::exception_ptr& error);

namespace detail {

aio::Task<nlohmann::ordered_json> _invoke_model(std::vector<LlmModel> models, std::string prompt,
                                                std::optional<ModelCallParams> params,
                                                std::optional<double> proxy_timeout, bool use_generic,
                                                bool enable_tool_server_catalog, MCPAccessPolicy mcp_access_policy);

// Raises when the first reply item does not fit params.response_format.
void _validate_response_format_if_requested(const nlohmann::ordered_json& response_array,
                                            const ModelCallParams& params);

// The model's context window, borrowed from the model it replicates when it has none.
std::optional<long long> _get_effective_context_size(LlmModel model);
bool _should_skip_for_headroom(const std::string& prompt, LlmModel model);

aio::Task<ReplyPair> _invoke_with_retry(LlmModel model, std::string prompt, ModelCallParams params, bool use_generic,
                                        std::optional<double> proxy_timeout = std::nullopt,
                                        MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);
// Whether an HTTP 402 status lies anywhere along the error's chain of causes.
bool _exception_is_402(std::exception_ptr exc);
aio::Task<bool> _attempt_top_up();

aio::Task<ReplyPair> _invoke_llm(LlmModel model, std::string prompt, ModelCallParams params, bool use_generic,
                                 std::optional<double> proxy_timeout = std::nullopt,
                                 MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY);
// The prompt itself when the history's last message is the user's with exactly this text.
std::optional<std::string> _history_current_prompt(const ModelCallParams& params, const std::string& prompt);
void _enable_mcp_tool_loader(ModelCallParams& params);

}  // namespace detail

}  // namespace quarvo::ai

QUARVO_EXPORT_END
