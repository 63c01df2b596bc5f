#pragma once

// Project set-up: the sign-in, balance and write-permission gates, the default
// settings and ignore files, the ".quarvo/" entry of an existing .gitignore,
// the review of the file counts by extension (with ignore patterns added on
// request) and the indexing of the project.
//
// The flow leaves the input box to its caller: a goal or a chat that awaits it
// keeps the input, and "/init" hands it back itself once the run has ended.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aio/aio.hpp"
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace quarvo::project_onboarding {

// Sets the project up. Every gate, the abandoned review, success and an
// ordinary failure (one red line, an error log and the failure event) end it
// normally; only cancellation passes through.
aio::Task<void> project_onboarding();

// The review of what will be indexed: walks the project under its ignore
// files, prints the counts by extension and asks Y/N; "n" takes ignore
// patterns, appends the new ones to .quarvoignore, lists .quarvoignore in the
// settings' "ignore_files" and counts again. Returns the accepted file list
// (at once in a full-auto goal; empty, without asking, when the walk finds
// nothing), or none when the wait for typed patterns is cancelled. The walk
// and the counting run on a worker thread.
aio::Task<std::optional<std::vector<std::string>>> prompt_file_analysis();

// Prints the total, the two-column table of counts by extension and the hint;
// nothing for an empty list.
void print_file_counts(const std::vector<std::string>& all_files);

// The write-permission test for one existing path (access(2) with W_OK by
// default). Returns the previous test; an empty function restores the default.
using WriteAccessTest = std::function<bool(const std::filesystem::path&)>;
WriteAccessTest set_write_access_test(WriteAccessTest test);

namespace detail {

// The key a file is counted under: "*" and all its suffixes ("*.tar.gz"), or
// "(no ext.)".
std::string extension_key(std::string_view path);

// The table lines of the counts report (joined by "\n", no final break).
std::string file_counts_table(const std::vector<std::string>& all_files);

// The patterns of one typed answer: split at commas and line boundaries,
// each trimmed, empty ones dropped; repeats kept.
std::vector<std::string> parse_typed_patterns(std::string_view answer);

// True when nothing stands in the way of writing the project's files; false
// after printing the problems.
bool _check_permissions();

}  // namespace detail

}  // namespace quarvo::project_onboarding

QUARVO_EXPORT_END
