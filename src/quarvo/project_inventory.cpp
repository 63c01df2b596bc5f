/*
 * Renders the codebase listing that prompts carry. Filtered, sorted paths go to the tree builder
 * under a heading. When target files are given, their stored summaries are fetched and rendered as
 * markdown blocks after a second heading. append_block and append_list turn each loosely typed
 * summary record into lines and accept missing, null, scalar or wrongly typed fields. join puts
 * every list of pieces together with single newlines, and the sections always appear in the order
 * tree first, then summaries.
 */
#include "quarvo/project_inventory.hpp"

#include <algorithm>
#include <utility>

#include "platform/pytext/text.hpp"
#include "quarvo/codebase.hpp"
#include "quarvo/fetch_project_digests.hpp"

namespace quarvo::project_inventory {

using json = nlohmann::ordered_json;

namespace {

std::optional<Paths> non_empty(std::optional<Paths> patterns) {
  // An empty filter list becomes none, so filter_file_patterns never receives an empty focus or
  // ignore list.
  if (patterns && patterns->empty()) return std::nullopt;
  return patterns;
}

// A stored value as the listing shows it: text as it is, anything else as JSON.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The text of `key` in `record`; empty when it is missing or null.
std::string field_text(const json& record, const char* key) {
  auto it = record.find(key);
  // A missing or null field gives empty text. Other non-text values appear as JSON, so 12 becomes
  // "12" and true becomes "true".
  return it == record.end() || it->is_null() ? std::string() : text_of(*it);
}

// The empty case is tested explicitly next to pytext::isspace, so "" and "  " both count as blank.
bool is_blank(const std::string& text) { return text.empty() || pytext::isspace(text); }

// One list of a stored summary: `none_listed` for a missing or empty list (a
// single value stands for a list of itself), otherwise `heading` and the line
// of each entry that `line_of` renders, or `none_shown` when it renders none.
template <class LineOf>
void append_list(std::vector<std::string>& parts, const json& record, const char* key, const char* none_listed,
                 const char* heading, const char* none_shown, LineOf line_of) {
  auto it = record.find(key);
  std::vector<json> entries;
  if (it != record.end() && !it->is_null()) {
    // A single value is wrapped as a one-entry list, so "dependencies": "fmt" lists fmt.
    entries = it->is_array() ? std::vector<json>(it->begin(), it->end()) : std::vector<json>{*it};
  }
  if (entries.empty()) {
    parts.emplace_back(none_listed);
    return;
  }
  parts.emplace_back(heading);
  // Only lines added after the heading are counted. When none is added, none_shown follows, so a
  // heading is never left without a line under it.
  const std::size_t before = parts.size();
  for (const auto& entry : entries) {
    if (auto line = line_of(entry)) parts.push_back(std::move(*line));
  }
  if (parts.size() == before) parts.emplace_back(none_shown);
}

void append_block(std::vector<std::string>& parts, const std::string& path, const json& record) {
  // Targets with no stored summary arrive here as an empty object and get this one-line
  // placeholder.
  if (!record.is_object() || record.empty()) {
    parts.push_back("\n## " + path + "\nNo summary data available.");
    return;
  }
  parts.push_back("\n## " + path);

  std::string summary = field_text(record, "summary");
  if (!is_blank(summary)) {
    parts.emplace_back("\n**File Summary**:");
    parts.push_back(std::move(summary));
  } else {
    parts.emplace_back("\n**File Summary**: Not provided.");
  }

  append_list(parts, record, "dependencies", "\n**Dependencies**: None listed.",
              "\n**Dependencies**:", "  None specified.", [](const json& dependency) -> std::optional<std::string> {
                // Null and blank entries are skipped, so ["fmt", "", null] yields the single line
                // "  - fmt".
                std::string text = dependency.is_null() ? std::string() : text_of(dependency);
                if (is_blank(text)) return std::nullopt;
                return "  - " + text;
              });

  append_list(parts, record, "functions", "\n**Functions:** None listed.", "\n**Functions:**",
              "  None listed or all unnamed.", [](const json& function) -> std::optional<std::string> {
                // A function is listed only when it is an object with a non-empty name; a blank
                // summary gets the placeholder text instead.
                if (!function.is_object()) return std::nullopt;
                std::string name = field_text(function, "name");
                if (name.empty()) return std::nullopt;
                std::string description = field_text(function, "summary");
                if (is_blank(description)) description = "No summary provided.";
                return "  - **" + name + "**: " + description;
              });

  auto num_lines = record.find("num_lines");
  if (num_lines != record.end() && !num_lines->is_null()) parts.push_back("\n**Num Lines**: " + text_of(*num_lines));
  // The empty part makes join end the block with a newline. Since the next block starts with "\n##
  // ", two blank lines separate blocks.
  parts.emplace_back();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '\n';
    out += parts[i];
  }
  return out;
}

}  // namespace

namespace detail {

aio::Task<std::string> _build_structure_string(Paths file_list) {
  std::vector<std::string> lines{"# Codebase File Structure"};
  // With 5001 listed paths the tree shows folders only; with 5000 it shows files too.
  const bool folders_only = file_list.size() > MAX_FILES;
  for (auto& line : co_await codebase::build_tree(std::move(file_list), folders_only, true)) {
    lines.push_back(std::move(line));
  }
  co_return join(lines);
}

std::string _build_summaries_string(const json& summaries_subset) {
  std::vector<std::string> paths;
  // The items are read in stored order and then sorted bytewise, which for UTF-8 text is
  // code-point order.
  for (const auto& [path, record] : summaries_subset.items()) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> parts;
  for (const auto& path : paths) append_block(parts, path, summaries_subset.at(path));
  std::string body = join(parts);
  // Each block starts with "\n## ", so the leading newlines are cut and "\n## a.py…" becomes "##
  // a.py…". An empty body gives npos, which is clamped to the size so erase stays in range.
  body.erase(0, std::min(body.find_first_not_of('\n'), body.size()));
  return body;
}

}  // namespace detail

aio::Task<std::string> project_inventory(Paths file_list, std::optional<Paths> target_files, std::optional<Paths> focus,
                                         std::optional<Paths> ignore) {
  // Filtering comes before sorting, so the tree builder gets the surviving paths in order.
  Paths listed = codebase::filter_file_patterns(file_list, non_empty(std::move(focus)), non_empty(std::move(ignore)));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> sections{co_await detail::_build_structure_string(std::move(listed))};
  if (target_files && !target_files->empty()) {
    sections.emplace_back("\n# Detailed File Summaries\n");
    // Summaries are fetched only for the targets, whether or not they survived the filter.
    json stored = co_await fetch_project_digests::fetch_project_digests(*target_files);
    json subset = json::object();
    for (const auto& path : *target_files) {
      auto it = stored.find(path);
      // A target with no stored summary maps to an empty object. Repeated target paths collapse
      // into one key.
      subset[path] = it != stored.end() ? *it : json::object();
    }
    std::string body = detail::_build_summaries_string(subset);
    // An empty body is left out, so the heading is not followed by an empty joined part.
    if (!body.empty()) sections.push_back(std::move(body));
  }
  co_return join(sections);
}

}  // namespace quarvo::project_inventory
