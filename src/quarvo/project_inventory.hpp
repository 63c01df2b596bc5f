#pragma once

// The codebase listing that prompts carry: the project tree with one-line
// summaries under "# Codebase File Structure" and, for a goal's target files,
// their stored summaries under "# Detailed File Summaries". Reads the
// summaries database only through the tree builder and the stored summary
// loader; writes nothing.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::project_inventory {

// Above this many listed paths the tree shows folders only.
inline constexpr std::size_t MAX_FILES = 5000;

using Paths = std::vector<std::string>;

// The listing of `file_list` filtered by `focus` and `ignore` (an empty list
// counts as none), with the detailed summaries of `target_files` when it is
// not empty. Target paths are used as given, whether listed or not.
aio::Task<std::string> project_inventory(Paths file_list, std::optional<Paths> target_files = std::nullopt,
                                         std::optional<Paths> focus = std::nullopt,
                                         std::optional<Paths> ignore = std::nullopt);

namespace detail {
// "# Codebase File Structure" and the tree lines of the sorted `file_list`.
aio::Task<std::string> _build_structure_string(Paths file_list);
// The detailed section's body for a map from path to stored summary (an empty
// object when none is stored), in code-point order of the paths.
std::string _build_summaries_string(const nlohmann::ordered_json& summaries_subset);
}  // namespace detail

}  // namespace quarvo::project_inventory

QUARVO_EXPORT_END
