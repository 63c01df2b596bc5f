/*
 * Builds ordered model lists, picks thinking-boost models, counts prompt tokens, reads files for
 * counting, strips markup from prompts before they reach a provider, and adds usage records to the
 * session counters. The list functions reduce mixed item lists to family sets and keep the given
 * order inside each group. count_input_tokens walks a JSON value down to its strings and hands
 * each to count_tokens, which removes the encoding's special-token strings before counting. The
 * tag patterns are compiled once and then shared by every call. Usage records are added into the
 * counters held in get_state().
 */
#include "quarvo/ai/llm.hpp"

// PCRE2 needs this set before the include; it selects the 8-bit code unit API that the byte
// strings below are matched with.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/bpe/bpe.hpp"
#include "platform/pytext/pytext.hpp"
#include "quarvo/ai/engine_routing.hpp"
#include "quarvo/logger.hpp"
#include "quarvo/state.hpp"

namespace quarvo::ai {

namespace {

// ---------------------------------------------------------------------------
// Model lists.

std::vector<LlmModel> validated(const ItemList& model_list) {
  // Validation comes first, so the std::get below only ever meets LlmModel items.
  detail::_validate_model_list(model_list);
  std::vector<LlmModel> out;
  out.reserve(model_list.size());
  for (const auto& item : model_list) out.push_back(std::get<LlmModel>(item));
  return out;
}

// Python's type() and repr() of a list element, for the validation message.
std::string type_text(const ListItem& item) {
  if (std::holds_alternative<LlmModel>(item)) return "<enum 'LlmModel'>";
  if (std::holds_alternative<LlmFamily>(item)) return "<enum 'LlmFamily'>";
  // Signed and unsigned JSON integers both read as Python's int; a discarded value falls through
  // to the generic object text.
  switch (std::get<nlohmann::ordered_json>(item).type()) {
    case nlohmann::json::value_t::null:
      return "<class 'NoneType'>";
    case nlohmann::json::value_t::boolean:
      return "<class 'bool'>";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "<class 'int'>";
    case nlohmann::json::value_t::number_float:
      return "<class 'float'>";
    case nlohmann::json::value_t::string:
      return "<class 'str'>";
    case nlohmann::json::value_t::array:
      return "<class 'list'>";
    case nlohmann::json::value_t::object:
      return "<class 'dict'>";
    case nlohmann::json::value_t::binary:
      return "<class 'bytes'>";
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "<class 'object'>";
}

std::string repr_text(const ListItem& item) {
  // Only reached for items that are not LlmModel, so the value is either a family, shown like a
  // Python enum member, or JSON.
  if (const auto* family = std::get_if<LlmFamily>(&item)) {
    return "<LlmFamily." + std::string(enum_name(*family)) + ": '" + std::string(enum_value(*family)) + "'>";
  }
  const auto& value = std::get<nlohmann::ordered_json>(item);
  if (value.is_discarded()) return "<discarded>";
  return pytext::py_repr(value);
}

// A stable split: promoted models keep their relative order and come before the rest. With models
// A (family f1), B (f2) and C (f1) and priority [f1], the result is A, C, B.
std::vector<LlmModel> reorder(std::span<const LlmModel> model_list, const std::optional<ItemList>& priority_list,
                              bool include_replicas) {
  std::vector<LlmModel> models(model_list.begin(), model_list.end());
  if (!priority_list || priority_list->empty()) return models;
  const auto families = detail::_normalize_family_list(priority_list);
  // A priority list that names no known family leaves the order unchanged.
  if (families.empty()) return models;

  std::vector<LlmModel> priority;
  std::vector<LlmModel> remaining;
  for (LlmModel model : models) {
    bool promoted = families.contains(family(model));
    if (!promoted && include_replicas) {
      const auto& original_name = replica_of(model);
      // A replica is promoted when the model it replicates belongs to a listed family. An unknown
      // original only logs a warning and leaves the model in the remaining group.
      if (original_name && !original_name->empty()) {
        if (const auto original = llm_model_from_name(*original_name)) {
          promoted = families.contains(family(*original));
        } else {
          logger::root()->warn("Replica model {} points to unknown original model: {}", id(model), *original_name);
        }
      }
    }
    (promoted ? priority : remaining).push_back(model);
  }
  priority.insert(priority.end(), remaining.begin(), remaining.end());
  return priority;
}

std::vector<LlmModel> filter(std::span<const LlmModel> model_list, const std::optional<ItemList>& filter_list) {
  std::vector<LlmModel> models(model_list.begin(), model_list.end());
  if (!filter_list || filter_list->empty()) return models;
  // Unlike reorder, a non-empty list that names no known family removes every model, because no
  // family passes the contains test. Replicas are judged only by their own family.
  const auto families = detail::_normalize_family_list(filter_list);
  std::erase_if(models, [&](LlmModel m) { return !families.contains(family(m)); });
  return models;
}

// ---------------------------------------------------------------------------
// Regular expressions with Python's re semantics for the tag patterns: "."
// excludes only a line feed, and text that is not valid UTF-8 is matched
// around (an ill-formed sequence is part of no match).

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// LF is the only newline, so "." stops only at a line feed. UTF with UCP makes caseless matching
// follow Unicode, and MATCH_INVALID_UTF lets a match run over bytes that are not valid UTF-8.
Code compile_caseless(std::string_view pattern) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!context) throw std::bad_alloc();
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_CASELESS, &error, &offset,
                          context.get()));
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    // A pattern that fails to compile raises logic_error carrying the pattern and PCRE2's message.
    throw std::logic_error("bad pattern " + std::string(pattern) + ": " + reinterpret_cast<const char*>(message));
  }
  // The result is ignored on purpose: if JIT is unavailable, pcre2_match uses the interpreter and
  // gives the same matches.
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs
  return code;
}

// `text` with every match of `code` removed, matches taken left to right
// without overlap. The patterns used here never match the empty text.
std::string remove_matches(const pcre2_code* code, std::string_view text) {
  // The match data is sized from the pattern's capture count, so one block serves every search in
  // the loop.
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) throw std::bad_alloc();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Each search starts at pos, the end of the previous match, so matches never overlap. A hard
    // match error raises runtime_error instead of returning partial text.
    const int rc = pcre2_match(code, subject, text.size(), pos, 0, data.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      throw std::runtime_error(std::string("pattern match failed: ") + reinterpret_cast<const char*>(message));
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    out.append(text.substr(pos, ovector[0] - pos));
    // The max guarantees progress even if a match were empty. For a match over bytes [3,7),
    // copying resumes at 7.
    pos = std::max<std::size_t>(ovector[1], ovector[0] + 1);
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The tag patterns, in the order they are applied.
const std::vector<Code>& claude_patterns() {
  // Compiled on the first call; the function-local static makes that one-time initialisation safe
  // across threads.
  static const std::vector<Code> patterns = [] {
    std::vector<Code> out;
    // The lazy ".*?" stops at the first ">", and "." excludes a line feed, so a "<" with no ">"
    // later on its line is left alone. For example, "a\n<note>b" becomes "ab", because the
    // optional line feed before the tag is taken too.
    for (std::string_view p : {"<(/)?human>", "<(/)?assistant>", "<(/)?system>", "\\n?<.*?>", "\\n?</.*?>"}) {
      out.push_back(compile_caseless(p));
    }
    return out;
  }();
  return patterns;
}

// ---------------------------------------------------------------------------
// Token counts.

// The tokenizer's encoding for `model`, or that of "gpt-4o" when the model's
// cannot be had.
const bpe::Encoding& resolve_encoding(std::string_view model) {
  // Any exception from the lookup, such as an unknown model name, falls back to the gpt-4o
  // encoding.
  try {
    return bpe::encoding_for_model(model);
  } catch (const std::exception&) {
    return bpe::encoding_for_model("gpt-4o");
  }
}

[[noreturn]] void throw_file_error(const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error("cannot read file", path,
                                          std::error_code(error, std::generic_category()));
}

// The whole file, or none when it does not exist.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  // Only a missing file yields none. Permission and other open errors raise filesystem_error with
  // the errno.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_file_error(path, errno);
  }
  // The descriptor is closed on every exit, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw_file_error(path, errno);
  // A directory opens read-only without error, so it is rejected here with EISDIR.
  if (S_ISDIR(st.st_mode)) throw_file_error(path, EISDIR);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      throw_file_error(path, errno);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// The text Python reads with encoding "utf-8", errors "ignore" and universal
// newlines: ill-formed sequences dropped, then CR LF and lone CR made LF.
std::string read_text(std::string_view bytes) {
  std::string decoded;
  decoded.reserve(bytes.size());
  // Each step takes one code point or one ill-formed unit; an ill-formed unit adds nothing to the
  // output.
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto unit = pytext::decode_at(bytes, pos);
    if (unit.valid) decoded.append(bytes.substr(pos, unit.len));
    pos += unit.len;
  }
  std::string text;
  text.reserve(decoded.size());
  // CR LF becomes a single LF and a lone CR becomes LF. For example, "a\r\nb\rc" becomes
  // "a\nb\nc".
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] != '\r') {
      text.push_back(decoded[i]);
      continue;
    }
    text.push_back('\n');
    if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
  }
  return text;
}

// ---------------------------------------------------------------------------
// Usage counters.

const nlohmann::ordered_json& usage_value(const nlohmann::ordered_json& usage, const char* key) {
  // A missing key raises out_of_range with the quoted key as its message, the way Python's
  // KeyError shows it. Booleans are accepted because Python counts bool as a number.
  const auto it = usage.find(key);
  if (it == usage.end()) throw std::out_of_range(std::string("'") + key + "'");
  if (!it->is_number() && !it->is_boolean()) {
    throw std::invalid_argument(std::string("usage value ") + key + " is not a number: " + pytext::py_repr(*it));
  }
  return *it;
}

long long token_value(const nlohmann::ordered_json& usage, const char* key) {
  const auto& value = usage_value(usage, key);
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Floats count only when they are finite and whole: 3.0 gives 3, while 3.5 or infinity raises.
  // true counts as 1.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d)) {
      throw std::invalid_argument(std::string("usage value ") + key +
                                  " is not a whole number: " + pytext::py_repr(value));
    }
    return static_cast<long long>(d);
  }
  return value.get<long long>();
}

}  // namespace

// ---------------------------------------------------------------------------
// Model lists.

namespace detail {

std::set<LlmFamily> _normalize_family_list(const std::optional<ItemList>& family_list) {
  std::set<LlmFamily> out;
  if (!family_list) return out;
  for (const auto& item : *family_list) {
    if (const auto* member = std::get_if<LlmFamily>(&item)) {
      out.insert(*member);
    } else if (const auto* value = std::get_if<nlohmann::ordered_json>(&item); value && value->is_string()) {
      // Strings are stripped and upper-cased before lookup by member name, so " openrouter " finds
      // OPENROUTER. Unknown names and non-string JSON are dropped silently, and duplicates
      // collapse in the set.
      const auto name = pytext::upper(pytext::strip(value->get_ref<const std::string&>()));
      if (const auto member_of_name = enum_from_name<LlmFamily>(name)) out.insert(*member_of_name);
    }
  }
  return out;
}

void _validate_model_list(const ItemList& model_list) {
  for (std::size_t i = 0; i < model_list.size(); ++i) {
    // Raises on the first non-model item, giving its Python-style type, its index and its repr.
    if (!std::holds_alternative<LlmModel>(model_list[i])) {
      throw std::invalid_argument("All items in model_list must be LlmModel; found " + type_text(model_list[i]) +
                                  " at index " + std::to_string(i) + ": " + repr_text(model_list[i]));
    }
  }
}

}  // namespace detail

std::vector<LlmModel> get_engine_catalog(LlmPurpose purpose, std::optional<ThinkingLevel> thinking,
                                         std::optional<FamilyName> llm_family) {
  static const std::map<ThinkingLevel, ModelList> no_levels;
  // The lookup falls back in steps: the purpose's entry for the requested thinking level, then the
  // purpose's DEFAULT level, then DEFAULT_MODELS. An unknown purpose goes straight to
  // DEFAULT_MODELS.
  const auto purpose_entry = PURPOSE_THINKING_ENGINE_ROUTING.find(purpose);
  const auto& levels = purpose_entry != PURPOSE_THINKING_ENGINE_ROUTING.end() ? purpose_entry->second : no_levels;
  const auto default_entry = levels.find(ThinkingLevel::DEFAULT);
  const ModelList& fallback = default_entry != levels.end() ? default_entry->second : DEFAULT_MODELS;
  const auto chosen_entry = thinking ? levels.find(*thinking) : levels.end();
  const ModelList& chosen = chosen_entry != levels.end() ? chosen_entry->second : fallback;

  std::vector<LlmModel> models(chosen.begin(), chosen.end());
  if (llm_family) {
    const auto* name = std::get_if<std::string>(&*llm_family);
    // An empty family name keeps the routing order. Any other name or family is promoted by
    // reorder, with replicas included.
    if (name && name->empty()) return models;
    ListItem item = name ? ListItem(nlohmann::ordered_json(*name)) : ListItem(std::get<LlmFamily>(*llm_family));
    models = reorder(models, ItemList{std::move(item)}, true);
  }
  return models;
}

std::vector<LlmModel> reorder_models_by_family(std::span<const LlmModel> model_list,
                                               const std::optional<ItemList>& priority_list, bool include_replicas) {
  return reorder(model_list, priority_list, include_replicas);
}

std::vector<LlmModel> reorder_models_by_family(const ItemList& model_list, const std::optional<ItemList>& priority_list,
                                               bool include_replicas) {
  // Unlike the span overload, this one validates the mixed item list first and raises on any
  // non-model item.
  return reorder(validated(model_list), priority_list, include_replicas);
}

std::vector<LlmModel> filter_models_by_family(std::span<const LlmModel> model_list,
                                              const std::optional<ItemList>& filter_list) {
  return filter(model_list, filter_list);
}

std::vector<LlmModel> filter_models_by_family(const ItemList& model_list, const std::optional<ItemList>& filter_list) {
  return filter(validated(model_list), filter_list);
}

// ---------------------------------------------------------------------------
// Thinking boost.

LlmModel get_boost_model(LlmModel model) {
  // OpenRouter models are boosted through the model they replicate. Other families use their
  // routing entry only when it holds a single model; a missing entry or any other entry leaves the
  // model as it is.
  if (family(model) == LlmFamily::OPENROUTER) return get_openrouter_boost_model(model);
  const auto entry = THINKING_BOOST_ENGINE_ROUTING.find(family(model));
  if (entry == THINKING_BOOST_ENGINE_ROUTING.end()) return model;
  const auto* boost = std::get_if<LlmModel>(&entry->second);
  return boost ? *boost : model;
}

LlmModel get_openrouter_boost_model(LlmModel model) {
  const auto& original_name = replica_of(model);
  // Every failed step returns the model unchanged: no replica name, an unknown original, no
  // OPENROUTER entry, an entry that is not a family map, or no twin for the original's family.
  if (!original_name || original_name->empty()) return model;
  const auto original = llm_model_from_name(*original_name);
  if (!original) return model;
  const auto entry = THINKING_BOOST_ENGINE_ROUTING.find(LlmFamily::OPENROUTER);
  if (entry == THINKING_BOOST_ENGINE_ROUTING.end()) return model;
  const auto* twins = std::get_if<std::map<LlmFamily, LlmModel>>(&entry->second);
  if (!twins) return model;
  const auto twin = twins->find(family(*original));
  return twin != twins->end() ? twin->second : model;
}

// ---------------------------------------------------------------------------
// Token counts.

namespace detail {

std::size_t _count_dict_tokens(const nlohmann::ordered_json& data, std::string_view model) {
  std::size_t total = 0;
  // Only these three keys count, each value counted recursively; every other key adds nothing.
  for (const char* key : {"content", "parts", "text"}) {
    if (const auto it = data.find(key); it != data.end()) total += count_input_tokens(*it, model);
  }
  return total;
}

}  // namespace detail

std::size_t count_tokens(std::string_view text, std::string_view model) {
  const auto& encoding = resolve_encoding(model);
  // The text is sanitised before encoding, so special-token strings inside it add no tokens of
  // their own.
  return encoding.count(sanitise_text_for_openai(text, model));
}

std::size_t count_input_tokens(const nlohmann::ordered_json& input_data, std::string_view model) {
  if (input_data.is_string()) return count_tokens(input_data.get_ref<const std::string&>(), model);
  if (input_data.is_array()) {
    std::size_t total = 0;
    for (const auto& item : input_data) total += count_input_tokens(item, model);
    return total;
  }
  if (input_data.is_object()) return detail::_count_dict_tokens(input_data, model);
  // Numbers, booleans and null count as zero tokens.
  return 0;
}

std::optional<std::string> read_file_text(const std::filesystem::path& filepath) {
  auto bytes = read_file_bytes(filepath);
  if (!bytes) return std::nullopt;
  return read_text(*bytes);
}

std::size_t count_file_tokens(const std::filesystem::path& filepath, std::string_view model) {
  const auto text = read_file_text(filepath);
  // A missing file logs a warning and counts zero; other read errors propagate to the caller.
  if (!text) {
    logger::root()->warn("File not found for token counting: {}", filepath.string());
    return 0;
  }
  return count_tokens(*text, model);
}

int get_timeout_for_tokens(double token_count) {
  // Bounds are strict upper limits: 49999 tokens give 600 seconds, 75000 give 900, and exactly
  // 500000 give 1800.
  static constexpr std::pair<double, int> rows[] = {{50000, 600}, {100000, 900}, {200000, 1200}, {500000, 1500}};
  for (const auto& [bound, seconds] : rows) {
    if (token_count < bound) return seconds;
  }
  return 1800;
}

// ---------------------------------------------------------------------------
// Prompt cleaning.

std::string sanitise_text_for_openai(std::string_view text, std::string_view model) {
  std::string out(text);
  for (const auto& special : resolve_encoding(model).special_tokens()) {
    // An empty string would be found at every position without advancing, so it is skipped.
    if (special.empty()) continue;
    std::string kept;
    kept.reserve(out.size());
    std::size_t pos = 0;
    // Every occurrence of this token is cut from the whole text before the next token is handled.
    for (std::size_t hit; (hit = out.find(special, pos)) != std::string::npos; pos = hit + special.size()) {
      kept.append(out, pos, hit - pos);
    }
    kept.append(out, pos);
    out = std::move(kept);
  }
  return out;
}

std::string sanitise_text_for_gemini(std::string_view text) {
  std::string out(text);
  // Only NUL bytes are removed; all other bytes pass through unchanged.
  std::erase(out, '\0');
  return out;
}

std::string sanitise_text_for_claude(std::string_view text) {
  std::string out(text);
  // Each pattern runs on the previous pattern's output, in the listed order.
  for (const auto& pattern : claude_patterns()) out = remove_matches(pattern.get(), out);
  return out;
}

// ---------------------------------------------------------------------------
// Session usage counters.

void update_usage_if_available(const nlohmann::ordered_json& usage) {
  // Null usage only logs a warning. Any other value goes to update_session_usage, which raises
  // when it is not an object.
  if (usage.is_null()) {
    logger::root()->warn("LLM call succeeded but returned no usage info.");
    return;
  }
  update_session_usage(usage);
}

void update_session_usage(const nlohmann::ordered_json& usage) {
  auto& counters = get_state().usage;
  if (!usage.is_object()) {
    throw std::invalid_argument("usage record must be a map, not " + pytext::py_repr(usage));
  }
  // Counters are added one key at a time, so a record that fails on a later key leaves the earlier
  // additions in place.
  counters.input_tokens += token_value(usage, "input_tokens");
  counters.output_tokens += token_value(usage, "output_tokens");
  const auto& cost = usage_value(usage, "cost");
  // Cost is added as a double, with a boolean counted as 1.0 or 0.0.
  counters.session_cost += cost.is_boolean() ? (cost.get<bool>() ? 1.0 : 0.0) : cost.get<double>();
}

}  // namespace quarvo::ai
