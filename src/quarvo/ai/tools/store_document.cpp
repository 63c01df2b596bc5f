/*
 * Writes a whole text file for the model inside the project and records the change in the current
 * checkpoint. The path is resolved and the file is added to the checkpoint before anything
 * changes. The old contents are then read, the new ones written, and the before/after pair
 * recorded.
 */
#include "quarvo/ai/tools/store_document.hpp"

#include <filesystem>
#include <string>

#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"
#include "quarvo/utils.hpp"

namespace quarvo::ai::tools {

nlohmann::ordered_json store_document(nlohmann::ordered_json args) {
  check_tool_arguments(args, "store_document", {"filepath", "contents"});
  std::string filepath = text_argument(args, "store_document", "filepath");
  std::string contents = text_argument(args, "store_document", "contents");
  auto log = logger::root();
  log->info("[TOOL] store_document('{}')", filepath);
  std::string result;
  try {
    // Refused paths never reach the checkpoint.
    std::filesystem::path resolved = resolve_tool_path(filepath, true);
    checkpoints::add_file_to_checkpoint(checkpoint_path(filepath, resolved));
    std::string before;
    // A file that does not exist yet is recorded with empty before-contents.
    if (std::filesystem::is_regular_file(resolved)) before = read_project_text(resolved);
    create_parent_dirs_beneath(get_project_state().project_root, resolved);
    write_project_text(resolved, contents);
    checkpoints::record_file_change(checkpoint_path(filepath, resolved), before, contents);
    result = "Successfully wrote to file: " + filepath;
  } catch (const std::exception& e) {
    result = "Error writing to file '" + filepath + "': " + e.what();
  }
  log->info("[TOOL] store_document : {}", result);
  return result;
}

}  // namespace quarvo::ai::tools
