#pragma once

// How the file tools reach a project file: the path the model gave confined to
// the project root, the protected parts of the project kept out of reach of
// changes, strict UTF-8 text reading with universal newlines, and whole-file
// replacement through a temporary file.

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::ai::tools {

// Why a protected path cannot be changed, for the model.
inline constexpr const char* PROTECTED_PATH_TEXT =
    "the path is protected: files under .git/ or .quarvo/ and the file .quarvorc cannot be changed";

// A change refused because the path is protected; what() is the text for the model.
class ProtectedPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Resolves the path the model gave with quarvo::resolve_abs_path (links
// followed; a path that resolves outside the project root raises
// quarvo::PathOutsideProject). With `for_change` it also refuses, by raising
// ProtectedPathError, a resolved path under .git/ or .quarvo/ of the project
// root, or the file .quarvorc at the root.
std::filesystem::path resolve_tool_path(std::string_view filepath, bool for_change);

// The path to hand to the checkpoint for a path the model gave: as given when it
// is relative; for an absolute path inside the project, its resolved form
// relative to the project root, so the change can still be reverted.
std::string checkpoint_path(std::string_view filepath, const std::filesystem::path& resolved);

// Whether the resolved absolute path is one that the tools must not change.
bool is_protected_path(const std::filesystem::path& resolved);

// Bytes read from a text file, decoded strictly as UTF-8 (std::runtime_error
// otherwise) with CRLF and lone CR turned into LF.
std::string decode_text(std::string_view bytes);

// The text of a project file, decoded strictly as UTF-8 (invalid UTF-8 raises
// std::runtime_error), with CRLF and lone CR turned into LF. File-system
// failures raise std::filesystem::filesystem_error.
std::string read_project_text(const std::filesystem::path& resolved);

// Replaces the file's content: a temporary file in the same folder, renamed
// into place (the old file's mode kept; 0666 & ~umask for a new file). The
// folder is opened beneath the project root, so a folder swapped for a link
// cannot redirect the write. Does not create parent folders.
void write_project_text(const std::filesystem::path& resolved, std::string_view text);

// Checks a tool call's argument map: raises std::invalid_argument, as a call
// with wrong keyword arguments would, when it is not a map, lacks one of
// `required` or holds a name in neither list.
void check_tool_arguments(const nlohmann::ordered_json& args, std::string_view tool,
                          std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional = {});

// The text argument `name` of a call; std::invalid_argument when it is not text.
std::string text_argument(const nlohmann::ordered_json& args, std::string_view tool, std::string_view name);

// The whole-number argument `name` (an integral float counts), or `fallback`
// when it is absent or null; std::invalid_argument for any other value.
long long integer_argument(const nlohmann::ordered_json& args, std::string_view tool, std::string_view name,
                           long long fallback);

}  // namespace quarvo::ai::tools

QUARVO_EXPORT_END
