/*
 * Turns the model's closing call into its reply text, logging the arguments in repr form before
 * dumping them with pytext's json_dumps at a two-space indent.
 */
#include "quarvo/ai/tools/closing_reply.hpp"

#include <stdexcept>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"
#include "quarvo/logger.hpp"

namespace quarvo::ai::tools {

nlohmann::ordered_json closing_reply(nlohmann::ordered_json args) {
  if (!args.is_object()) throw std::invalid_argument("closing_reply() takes keyword arguments only");
  logger::root()->info("[TOOL] closing_reply({})", pytext::py_repr(args));
  pytext::DumpOptions options;
  options.indent = 2;
  return pytext::json_dumps(args, options);
}

}  // namespace quarvo::ai::tools
