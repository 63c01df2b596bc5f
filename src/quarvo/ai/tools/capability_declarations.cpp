/*
 * Builds the JSON function declarations for the built-in tools and the spinner phrases shown while
 * they run. declaration turns a short Param list into a JSON Schema object, and build_tool_schemas
 * calls it once per tool; TOOL_SCHEMAS holds the result, computed during static initialization.
 * The terminal descriptions embed the OS and shell, so ENVIRONMENT, ENV_OS and ENV_SHELL must be
 * initialized first. This holds because static objects in one file are initialized in the order of
 * their definitions.
 */
#include "quarvo/ai/tools/capability_declarations.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "quarvo/utils.hpp"

namespace quarvo::ai::tools {
namespace {

using Json = nlohmann::ordered_json;

// required defaults to true, so only optional parameters need to pass a fourth value.
struct Param {
  std::string_view name;
  std::string_view type;  // "array" means an array of strings
  std::string_view description;
  bool required = true;
};

// Properties appear in the order of `params`, and "additionalProperties" is always false. For
// example, open_document's optional start_line and end_line give "required": ["filepath"] and no
// "strict" key. When every parameter is required, the declaration gets "strict": true.
Json declaration(std::string_view name, std::string description, std::initializer_list<Param> params) {
  Json properties = Json::object();
  Json required = Json::array();
  bool all_required = true;
  for (const Param& p : params) {
    Json property{{"type", p.type}};
    // Only arrays of strings can be expressed; any other type gets no "items" entry.
    if (p.type == "array") property["items"] = {{"type", "string"}};
    property["description"] = p.description;
    properties[std::string(p.name)] = std::move(property);
    if (p.required) {
      required.push_back(p.name);
    } else {
      all_required = false;
    }
  }
  Json decl{{"name", name},
            {"description", std::move(description)},
            {"parameters",
             {{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}}}};
  if (all_required) decl["strict"] = true;
  return decl;
}

// Read once, when the library loads; the names written below come from it.
const std::pair<std::string, std::string> ENVIRONMENT = quarvo::detect_environment();

// Shared by both terminal declarations, so their command parameter reads the same.
constexpr std::string_view COMMAND = "The full shell command to execute as a single string (e.g., 'ls -l').";

// The push order here sets the order of TOOL_SCHEMAS, which register_all in builtin.cpp follows
// line by line.
Json build_tool_schemas() {
  Json schemas = Json::array();
  schemas.push_back(
      declaration("fetch_document_digests",
                  "Retrieves file summaries for each relative filepath provided. The summary will contain a short "
                  "description of the file's contents. If the file contains class or function definitions, the summary "
                  "will include a list of those definitions with their names and brief descriptions. Each summary will "
                  "also inclu de details about any imports or dependencies the file has.",
                  {{"filepaths", "array", "List of relative file paths for which to retrieve summaries."}}));
  schemas.push_back(
      declaration("open_document", "Retrieves the contents of a file.",
                  {{"filepath", "string", "Relative path of the file to read."},
                   {"start_line", "integer", "1-based starting line number for reading; defaults to 1.", false},
                   {"end_line", "integer",
                    "1-based ending line number (inclusive); defaults to 2000. If this exceeds the file's total lines, "
                    "it reads to the end.",
                    false}}));
  schemas.push_back(declaration("store_document",
                                "Writes content to a file. Creates the file if it doesn't exist (including parent "
                                "directories) and overwrites it if it does.",
                                {{"filepath", "string", "Relative path of the file to write to."},
                                 {"contents", "string", "The full content to write to the file."}}));
  schemas.push_back(declaration("remove_document", "Deletes a file at the specified relative path.",
                                {{"filepath", "string", "Relative path of the file to delete."}}));
  schemas.push_back(declaration("pattern_substitute",
                                "Finds and replaces text in a file using a regular expression. All occurences of the "
                                "regex pattern will be replaced. This tool modifies the file in place.",
                                {{"filepath", "string", "Relative path of the file to modify."},
                                 {"regex_pattern", "string", "The regular expression pattern to find."},
                                 {"replace_string", "string", "The string to replace the found pattern with."}}));
  schemas.push_back(declaration(
      "patch_document",
      "Replaces an exact string in a file with a new string. For precision, the `old_string` must be a literal string "
      "that uniquely identifies the target text, including surrounding lines for context. By default, it expects "
      "exactly one match. Use `expected_replacements` to handle a specific number of multiple matches. Always use the "
      "open_document tool to examine the file's current content before attempting a text replacement.",
      {{"filepath", "string", "Relative path of the file to modify."},
       {"old_string", "string",
        "The exact literal text to replace, preferably unescaped. For single replacements (default), include at least "
        "3 lines of context BEFORE and AFTER the target text, matching whitespace and indentation precisely. For "
        "multiple replacements, specify `expected_replacements` parameter. If this string is not the exact literal "
        "text (i.e. you escaped it) or does not match exactly, the tool will fail."},
       {"new_string", "string",
        "The exact literal text to replace `old_string` with, preferably unescaped. Provide the EXACT text. Ensure the "
        "resulting code is correct and idiomatic."},
       {"expected_replacements", "integer",
        "Optional. The exact number of occurrences to replace. Defaults to 1 if not specified. Use when you want to "
        "replace multiple occurrences.",
        false}}));
  // The OS and shell are fixed into this text when the library loads and are not read again.
  schemas.push_back(declaration(
      "terminal_restricted",
      "Executes a shell command and returns its output. Environment: OS=" + ENV_OS + ", shell=" + ENV_SHELL +
          ". Not all commands are allowed, you will be informed if you attempt to execute a disallowed command.",
      {{"command", "string", COMMAND}}));
  schemas.push_back(declaration(
      "terminal_unrestricted",
      "Executes any shell command and returns its output. Environment: OS=" + ENV_OS + ", shell=" + ENV_SHELL +
          ". Some commands may require user permission which could could be denied.",
      {{"command", "string", COMMAND},
       {"reason", "string",
        "A short note (<150 chars) informing the user about why this command needs to be executed."}}));
  // The limits and timeout named here are description text for the model; nothing in this file
  // enforces them.
  schemas.push_back(declaration(
      "page_download",
      "Fetch a URL's content with robust text decoding, a 5 MB pre-conversion cap, optional HTML->Markdown conversion "
      "(when raw=false), in-process caching, and a 30s timeout. Output always includes a metadata header followed by "
      "the content.",
      {{"url", "string", "URL to fetch; if missing a scheme, https:// is assumed."},
       {"raw", "boolean",
        "If true, return raw decoded text; if false, convert HTML to Markdown where possible; default=false.", false},
       {"start_index", "integer", "Start index as Unicode codepoints (characters); default=0", false},
       {"num_chars", "integer",
        "Maximum number of Unicode characters to include starting from start_index; default=10000", false}}));
  schemas.push_back(declaration(
      "internet_lookup",
      "Performs a web search using Google Search. Returns a formatted string containing the findings and sources.",
      {{"query", "string", "The search query string."}}));
  schemas.push_back(declaration(
      "folder_contents",
      "Lists the immediate contents of a specified directory together with short summaries of files and folders. It is "
      "particularly useful when you need to explore the project structure or find specific files.",
      {{"folder_path", "string", "Relative path to the folder to list."},
       {"start", "integer", "1-based starting index for listing entries; defaults to 1.", false},
       {"end", "integer", "1-based ending index for listing entries; defaults to 500.", false}}));
  // The type is "number", not "integer", so fractional hours are valid.
  schemas.push_back(declaration("record_saved_hours", "Informs the system of the estimated developer time in hours",
                                {{"dev_time", "number", "Numeric estimate in hours."}}));
  schemas.push_back(declaration(
      "spawn_objective",
      "Initiates a new goal process and prepopulates the input box with a proposed goal in markdown format. This tool "
      "should be used when the user wants you to generate and start working on a new goal.",
      {{"goal", "string", "The proposed goal text in markdown format."}}));
  // This description, with the next one, steers the model through three separate steps: search,
  // then load with exact names, then invoke under the approval rules.
  schemas.push_back(
      declaration("seek_server_capabilities",
                  "Searches configured MCP tool metadata for capabilities matching a natural-language request. Returns "
                  "a JSON array of registry-verified metadata entries, not tool schemas. Use the exact server_name and "
                  "tool_name values from an entry with enable_server_capability to inspect its schema; loading does "
                  "not invoke the tool. Invocation is a separate call and may require approval.",
                  {{"query", "string", "A natural-language description of the capability to find."}}));
  schemas.push_back(
      declaration("enable_server_capability",
                  "Load one exact MCP tool selected from seek_server_capabilities results. Returns its full schema and "
                  "makes the server-qualified tool available for a subsequent invocation; loading does not execute the "
                  "action. Invocation is a separate tool call and may require user approval.",
                  {{"server_name", "string", "The exact MCP server name shown during discovery."},
                   {"tool_name", "string", "The exact tool name shown for that server."}}));
  schemas.push_back(declaration("seek_server_assets",
                                "Searches configured MCP resource metadata for resources relevant to a "
                                "natural-language request. Returns verified server_name and uri identifiers. Use those "
                                "exact identifiers with open_server_asset to read a resource.",
                                {{"query", "string", "A natural-language description of the resource to find."}}));
  // The description tells the model that reads skip the approval asked for tool invocations.
  schemas.push_back(declaration("open_server_asset",
                                "Reads a resource from the specified configured MCP server without tool-invocation "
                                "approval. Binary contents are returned as base64.",
                                {{"server", "string", "The exact configured MCP server name."},
                                 {"uri", "string", "The exact resource URI returned by that server."}}));
  return schemas;
}

}  // namespace

// Defined after ENVIRONMENT and before TOOL_SCHEMAS, so both are set before build_tool_schemas
// reads them.
const std::string ENV_OS = ENVIRONMENT.first;
const std::string ENV_SHELL = ENVIRONMENT.second;

const nlohmann::ordered_json TOOL_SCHEMAS = build_tool_schemas();

// std::less<> allows lookup by string_view without building a string. Tools absent from the map,
// such as record_saved_hours, spawn_objective and the closing reply, have no entry in it.
const std::map<std::string, std::string, std::less<>> TOOL_ACTION_MAP = {
    {"remove_document", "deleting {file}"},
    {"patch_document", "editing {file}"},
    {"pattern_substitute", "editing {file}"},
    {"fetch_document_digests", "scanning codebase index"},
    {"folder_contents", "listing {folder}"},
    {"open_document", "reading {file}"},
    {"terminal_unrestricted", "executing `{cmd}`"},
    {"terminal_restricted", "executing `{cmd}`"},
    {"page_download", "fetching {url}"},
    {"internet_lookup", "googling \"{query}\""},
    {"seek_server_capabilities", "searching MCP tools for \"{query}\""},
    {"seek_server_assets", "searching MCP resources for \"{query}\""},
    {"enable_server_capability", "loading {tool_name} from {server_name}"},
    {"open_server_asset", "reading resource from {server}"},
    {"store_document", "writing {file}"},
};

}  // namespace quarvo::ai::tools
