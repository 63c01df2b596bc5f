/*
 * Implements the patch_document tool by exact text matching. The arguments are checked, the path
 * is resolved, and the file is added to the checkpoint. Exact occurrences of old_string are
 * counted. When the count meets the rule, the occurrences are replaced, the file is written and
 * the before and after texts are recorded. Without expected_replacements exactly one occurrence is
 * required; with it, the count must equal that value. Any exception raised after argument checking
 * becomes a result text rather than propagating.
 */
#include "quarvo/ai/tools/patch_document.hpp"

#include <filesystem>
#include <string>

#include "platform/pytext/text.hpp"
#include "quarvo/ai/tools/file_access.hpp"
#include "quarvo/checkpoints.hpp"
#include "quarvo/logger.hpp"

namespace quarvo::ai::tools {

namespace {

// Non-overlapping occurrences, left to right; an empty needle occurs between
// every two characters and at both ends.
long long count_occurrences(const std::string& text, const std::string& needle) {
  // This must agree with the empty-needle path of replace_occurrences: "ab" counts 3, one per code
  // point plus one at the end.
  if (needle.empty()) return static_cast<long long>(pytext::cp_len(text)) + 1;
  long long count = 0;
  // Resuming the search at pos + needle.size() keeps matches from overlapping: "aaaa" with "aa"
  // counts 2, not 3.
  for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// str.replace(old, new, limit): at most `limit` occurrences, the inserted text not searched again.
std::string replace_occurrences(const std::string& text, const std::string& needle, const std::string& with,
                                long long limit) {
  std::string out;
  long long done = 0;
  if (needle.empty()) {
    std::size_t pos = 0;
    while (true) {
      // The replacement is inserted before each code point and once after the last, until limit
      // runs out: "ab" with "-" and limit 2 gives "-a-b".
      if (done < limit) {
        out += with;
        ++done;
      }
      if (pos >= text.size()) break;
      // Steps by whole code points rather than bytes, so an insertion never splits a multibyte
      // UTF-8 character.
      std::size_t next = pytext::cp_offset(text, pytext::cp_index(text, pos) + 1);
      out.append(text, pos, next - pos);
      pos = next;
    }
    return out;
  }
  std::size_t pos = 0;
  // Stops once limit is reached; everything after pos, including later matches, is copied
  // unchanged below.
  for (std::size_t hit = text.find(needle); hit != std::string::npos && done < limit; hit = text.find(needle, pos)) {
    out.append(text, pos, hit - pos);
    out += with;
    pos = hit + needle.size();
    ++done;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

// Python's `expected == count`: numbers (booleans too) by value, anything else unequal.
bool equals_count(const nlohmann::ordered_json& expected, long long count) {
  // true counts as 1, so expected_replacements true succeeds with a single occurrence.
  if (expected.is_boolean()) return (expected.get<bool>() ? 1 : 0) == count;
  if (expected.is_number_integer()) return expected.get<long long>() == count;
  // A float is compared by value: 2.0 matches two occurrences and 2.5 matches none. Strings, null
  // and other types fall to false.
  if (expected.is_number_float()) return expected.get<double>() == static_cast<double>(count);
  return false;
}

// The value as Python's str() shows it.
std::string plain_text(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

}  // namespace

nlohmann::ordered_json patch_document(nlohmann::ordered_json args) {
  check_tool_arguments(args, "patch_document", {"filepath", "old_string", "new_string"}, {"expected_replacements"});
  std::string filepath = text_argument(args, "patch_document", "filepath");
  std::string old_string = text_argument(args, "patch_document", "old_string");
  std::string new_string = text_argument(args, "patch_document", "new_string");
  // A missing count becomes null, which selects the exactly-one rule below; an explicit JSON null
  // does the same.
  nlohmann::ordered_json expected = args.value("expected_replacements", nlohmann::ordered_json());
  auto log = logger::root();
  log->info("[TOOL] patch_document('{}')", filepath);
  std::string result;
  try {
    std::filesystem::path resolved = resolve_tool_path(filepath, true);
    // The file is registered with the checkpoint before the existence check and before any write,
    // so the checkpoint already knows it when the change is recorded.
    checkpoints::add_file_to_checkpoint(checkpoint_path(filepath, resolved));
    if (!std::filesystem::is_regular_file(resolved)) {
      result = "Error: File not found at '" + filepath + "'";
    } else {
      std::string old_text = read_project_text(resolved);
      long long count = count_occurrences(old_text, old_string);
      std::string not_found = "Error: `old_string` not found in '" + filepath + "'. No changes made.";
      long long replacements = 0;
      // For example, two occurrences with no count give the "expected 1" error, while the same
      // text with expected_replacements 2 replaces both.
      if (expected.is_null()) {
        if (count == 0) {
          result = not_found;
        } else if (count > 1) {
          result = "Error: Found " + std::to_string(count) + " occurrences of `old_string` in '" + filepath +
                   "', but expected 1. Please provide a more specific `old_string` to ensure a unique match, or "
                   "specify `expected_replacements`.";
        } else {
          replacements = 1;
        }
      } else if (!equals_count(expected, count)) {
        result = "Error: Found " + std::to_string(count) + " occurrences of `old_string` in '" + filepath +
                 "', but `expected_replacements` was set to " + plain_text(expected) + ". No changes made.";
      } else if (count == 0) {
        // A count of 0 passes equals_count yet still reports not found and writes nothing.
        result = not_found;  // nothing to replace: the model still gets an answer
      } else {
        replacements = count;
      }
      // replacements equals the count found, so the limit passed to replace_occurrences never
      // leaves a matching occurrence unreplaced.
      if (replacements > 0) {
        std::string new_text = replace_occurrences(old_text, old_string, new_string, replacements);
        write_project_text(resolved, new_text);
        checkpoints::record_file_change(checkpoint_path(filepath, resolved), old_text, new_text);
        result = "Successfully performed " + std::to_string(replacements) + " replacements in '" + filepath + "'.";
      }
    }
  } catch (const std::exception& e) {
    // The exception text is returned to the model as the result and logged at error level instead
    // of info.
    result = "An error occurred during patch_document in '" + filepath + "': " + e.what();
    log->error("[TOOL] patch_document : {}", result);
    return result;
  }
  log->info("[TOOL] patch_document : {}", result);
  return result;
}

}  // namespace quarvo::ai::tools
