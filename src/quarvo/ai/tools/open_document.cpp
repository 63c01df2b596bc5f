/*
 * Reads a window of lines from a project text file for the model. open_document checks the
 * arguments, resolves the path with resolve_tool_path, clamps the bounds, reads the whole text,
 * and keeps lines start_line to end_line with window_of. When lines remain past the window, a
 * notice with the counts is appended. File and other runtime failures are caught, logged and
 * returned as text; a successful window is returned without a second log line.
 */
#include "quarvo/ai/tools/open_document.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/pytext/text.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/logger.hpp"

namespace quarvo::ai::tools {

namespace {

// Default for end_line, so a call without it reads at most 2000 lines.
constexpr long long DEFAULT_END_LINE = 2000;

// Used only for the log line: strings are shown bare and other values as their JSON text.
std::string plain(const nlohmann::ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Scans the whole text once, counting every line into total and copying the lines numbered
// start_line to end_line, each with its '\n'. A last line without a newline still counts, and
// empty text has 0 lines. Example: "a\nb\nc" with 2..2 gives "b\n", with taken 1 and total 3.
std::string window_of(const std::string& text, long long start_line, long long end_line, long long& taken,
                      long long& total) {
  std::string content;
  taken = 0;
  total = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = text.find('\n', pos);
    next = next == std::string::npos ? text.size() : next + 1;
    ++total;
    if (total >= start_line && total <= end_line) {
      content.append(text, pos, next - pos);
      ++taken;
    }
    pos = next;
  }
  return content;
}

}  // namespace

nlohmann::ordered_json open_document(nlohmann::ordered_json args) {
  check_tool_arguments(args, "open_document", {"filepath"}, {"start_line", "end_line"});
  std::string filepath = text_argument(args, "open_document", "filepath");
  long long start_line = integer_argument(args, "open_document", "start_line", 1);
  long long end_line = integer_argument(args, "open_document", "end_line", DEFAULT_END_LINE);
  auto log = logger::root();
  log->info("[TOOL] open_document({}, {}, {})", filepath, args.contains("start_line") ? plain(args["start_line"]) : "1",
            args.contains("end_line") ? plain(args["end_line"]) : std::to_string(DEFAULT_END_LINE));

  std::string result;
  // Argument errors are raised above, outside this try, so they reach the caller as exceptions
  // rather than as error text.
  try {
    // The path is resolved before the bounds are checked, so a path failure takes precedence over
    // a bounds error.
    std::filesystem::path resolved = resolve_tool_path(filepath, false);
    start_line = std::max(start_line, 1LL);
    // start_line is at least 1 and end_line at least 0, so end_line 0 or below gives the "less
    // than" error with start_line 1.
    end_line = std::max(end_line, 0LL);
    if (end_line < start_line) {
      result = "ERROR: end_line (" + std::to_string(end_line) + ") is less than start_line (" +
               std::to_string(start_line) + ").";
    } else {
      std::string text = read_project_text(resolved);
      long long taken = 0;
      long long total = 0;
      result = window_of(text, start_line, end_line, taken, total);
      log->info("[TOOL] open_document : {} lines read from '{}'", taken, filepath);
      if (total > end_line) {
        // rstrip drops the window's trailing newline and other trailing whitespace before the
        // notice is added.
        result = pytext::rstrip(result);
        result += "\n\n[--- File content truncated ---]\nLines read: " + std::to_string(taken) + " (from line " +
                  std::to_string(start_line) + " to " + std::to_string(end_line) +
                  ")\nRemaining lines in file: " + std::to_string(total - end_line) +
                  "\nTotal lines in file: " + std::to_string(total) +
                  "\n\nCall open_document again with updated start_line and end_line parameters to read more of the "
                  "file.";
      }
      return result;
    }
  } catch (const std::filesystem::filesystem_error& e) {
    // Only a missing file gets the short "File not found" text; other file-system errors and other
    // exceptions include their message.
    result = e.code() == std::errc::no_such_file_or_directory ? "File not found: " + filepath
                                                              : std::string("Error getting file contents: ") + e.what();
  } catch (const std::exception& e) {
    result = std::string("Error getting file contents: ") + e.what();
  }
  log->info("[TOOL] open_document : {}", result);
  return result;
}

}  // namespace quarvo::ai::tools
