// The shell-command check and the shell tools' result texts.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pytext/json.hpp"
#include "platform/pytext/text.hpp"
#include "quarvo/ai/tools/capability_support.hpp"

namespace quarvo::ai::tools {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Returned for any '>' in the command, quoted or not, once the command has split.
const std::string REDIRECTION_MESSAGE =
    "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') are not allowed.";
const std::string FIND_MESSAGE = "BLOCKED: The '-exec' and '-execdir' options are not allowed for the 'find' command.";
const std::string SED_MESSAGE = "BLOCKED: The '-i' (in-place) option is not allowed for the 'sed' command.";

// Used for each refusal other than the three fixed messages; `word` is the part's command word or,
// for a command that cannot be split, the whole trimmed command.
std::string not_authorised(std::string_view word) {
  return "BLOCKED: Command `" + std::string(word) + "` is not authorised.";
}

// ---------------------------------------------------------------------------
// Splitting

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Whether the character after a '$' starts a parameter expansion.
bool starts_expansion(char next) {
  // So "$HOME", "$1", "${x}" and "$?" expand, while "$%" or a '$' at the very end (where `at`
  // gives '\0', which the literal's view does not contain) do not.
  return is_name_start(next) || (next >= '0' && next <= '9') ||
         std::string_view("{@*#?$!-").find(next) != std::string_view::npos;
}

// A word whose text is one of these, even when it came from quotes or an escape such as '|' or \;,
// still starts a new part.
bool is_separator_word(std::string_view w) { return w == "|" || w == "||" || w == "&&" || w == "&" || w == ";"; }

// Reads `command` into parts; with `separators` false, ;, & | and line feeds are
// word characters (and a line feed a blank) and everything lands in one part.
std::vector<ShellPart> lex(std::string_view s, bool separators) {
  // Starts with one empty part so parts.back() is valid before any separator; empty parts are
  // removed before returning.
  std::vector<ShellPart> parts(1);
  ShellWord word;
  bool in_word = false;
  auto end_word = [&] {
    if (!in_word) return;
    if (separators && is_separator_word(word.text)) {
      parts.emplace_back();
    } else {
      parts.back().words.push_back(std::move(word));
    }
    // Resetting to a fresh ShellWord also clears its expands and globs flags.
    word = ShellWord{};
    in_word = false;
  };
  auto end_part = [&] {
    end_word();
    parts.emplace_back();
  };
  // Gives '\0' past the end, so look-aheads need no separate bounds check.
  auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto mark_if_substitution = [&](std::size_t i) {
    // Backticks and "$(" mark the whole current part, which is_command_blocked then refuses.
    if (s[i] == '`' || (s[i] == '$' && at(i + 1) == '(')) parts.back().substitution = true;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || (!separators && c == '\n')) {
      end_word();
    } else if (separators && c == '\n') {
      end_part();
    } else if (separators && (c == ';' || c == '&' || c == '|')) {
      while (i + 1 < s.size() && (s[i + 1] == ';' || s[i + 1] == '&' || s[i + 1] == '|')) ++i;
      end_part();
    } else if (c == '\\') {
      // A trailing backslash raises CommandSplitError, as an unterminated quote does.
      if (i + 1 >= s.size()) throw CommandSplitError("No escaped character");
      // The escaped character is taken literally and sets no flag, so \$HOME and \* neither expand
      // nor glob.
      word.text += s[++i];
      in_word = true;
    } else if (c == '\'') {
      // Single quotes: the text up to the next quote is taken as is, with no escapes and no flags.
      std::size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) throw CommandSplitError("No closing quotation");
      word.text.append(s.substr(i + 1, close - i - 1));
      in_word = true;
      i = close;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= s.size()) throw CommandSplitError("No closing quotation");
        char d = s[i];
        if (d == '"') break;
        mark_if_substitution(i);
        // Inside double quotes "$" expansions and substitutions still count, but '*', '?' and '['
        // do not glob.
        if (d == '$' && starts_expansion(at(i + 1))) word.expands = true;
        if (d == '\\' && (at(i + 1) == '"' || at(i + 1) == '\\')) {
          word.text += s[++i];
        } else {
          word.text += d;
        }
      }
    } else {
      mark_if_substitution(i);
      // $'...' quoting and <( process substitution also mark the part.
      if (c == '$' && at(i + 1) == '\'') parts.back().substitution = true;
      if (c == '<' && at(i + 1) == '(') parts.back().substitution = true;
      if (c == '$' && starts_expansion(at(i + 1))) word.expands = true;
      if (c == '*' || c == '?' || c == '[') word.globs = true;
      word.text += c;
      in_word = true;
    }
  }
  end_word();
  // Drops parts with no words, such as the one before "; ls" or after "ls;", so every returned
  // part has a first word, which is_command_blocked relies on.
  std::erase_if(parts, [](const ShellPart& part) { return part.words.empty(); });
  return parts;
}

// ---------------------------------------------------------------------------
// Allow-list matching

struct PatternSet {
  // One entry per ALLOWED_SHELL_PATTERNS entry, in order.
  std::vector<pcre2_code*> codes;  // null for a pattern that does not compile
  pcre2_match_context* context = nullptr;
  PatternSet() {
    context = pcre2_match_context_create(nullptr);
    // Caps the work of each match; a match that reaches the cap returns a negative code, so
    // any_found treats it as no match.
    pcre2_set_match_limit(context, 1'000'000);
    for (const std::string& pattern : ALLOWED_SHELL_PATTERNS) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      // Case-insensitive, UTF-8 with Unicode properties; invalid UTF-8 in the text is matched
      // around rather than failing the call.
      codes.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                    PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                                    nullptr));
    }
  }
  ~PatternSet() {
    for (pcre2_code* code : codes) pcre2_code_free(code);
    pcre2_match_context_free(context);
  }
  // Copies are deleted because each copy would free the same compiled patterns and context.
  PatternSet(const PatternSet&) = delete;
  PatternSet& operator=(const PatternSet&) = delete;

  // Whether any pattern is found in `text`; a match that runs into the limit counts as none.
  bool any_found(std::string_view text) const {
    for (pcre2_code* code : codes) {
      if (code == nullptr) continue;
      std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
          pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
      // An unanchored search from offset 0, so a pattern is found anywhere in the part text unless
      // it anchors itself.
      int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), context);
      if (rc >= 0) return true;
    }
    return false;
  }
};

const PatternSet& patterns() {
  // Compiled once, on first use.
  static const PatternSet set;
  return set;
}

// ---------------------------------------------------------------------------
// Operands

// Whether the path `text` may name a place outside `root`.
bool leads_outside(std::string_view text, const std::optional<fs::path>& root) {
  if (text.empty()) return false;
  // Any leading tilde, "~" or "~user", counts as outside.
  if (text.front() == '~') return true;
  fs::path path{std::string(text)};
  // A hidden-name glob (.*, .?, .[...]) also matches "..".
  for (const fs::path& component : path) {
    std::string name = component.string();
    // A name such as ".*" or ".[a-z]" counts as outside; "." or ".." alone is left to the checks
    // below.
    if (name.size() > 1 && name.front() == '.' && name.find_first_of("*?[") != std::string::npos) return true;
  }
  if (path.is_absolute() && !root) return true;
  if (!root) {
    fs::path normal = path.lexically_normal();
    // Without a root only the normalized form counts: "a/../../b" becomes "../b" and is outside,
    // "a/../b" becomes "b" and is not.
    return !normal.empty() && *normal.begin() == "..";
  }
  auto escapes = [](const fs::path& target, const fs::path& base) {
    fs::path relative = target.lexically_relative(base);
    // An empty relative path means none exists; with root /p, "../q" gives /q, whose path relative
    // to /p is "../q", so it is outside, while "/p/x" (base / an absolute path yields that path)
    // gives "x" and stays inside.
    return relative.empty() || *relative.begin() == "..";
  };
  fs::path base = root->lexically_normal();
  if (escapes((base / path).lexically_normal(), base)) return true;
  // Symbolic links on the way count where they lead.
  std::error_code ec;
  fs::path real_base = fs::weakly_canonical(base, ec);
  // When the root itself cannot be resolved, only the lexical result above counts.
  if (ec) return false;
  fs::path real = fs::weakly_canonical(base / path, ec);
  // weakly_canonical follows links that exist, so a link inside the root that points elsewhere
  // counts as outside; an error here leaves the operand inside.
  return !ec && escapes(real, real_base);
}

// The places a word may name: the word, what follows its first '=' or its
// input redirection, and for a short option what follows its letter.
std::vector<std::string_view> path_candidates(std::string_view w) {
  std::vector<std::string_view> out{w};
  if (std::size_t eq = w.find('='); eq != std::string_view::npos) out.push_back(w.substr(eq + 1));
  // Only the last '<' counts, with a following '&' dropped, so "0<../x" also yields "../x".
  if (std::size_t lt = w.find_last_of('<'); lt != std::string_view::npos) {
    std::string_view rest = w.substr(lt + 1);
    if (!rest.empty() && rest.front() == '&') rest.remove_prefix(1);
    out.push_back(rest);
  }
  // Every '/', '~' or '.' from the third character on starts another candidate, so a value glued
  // to a short option's letter is tried at each such point.
  if (w.size() > 2 && w[0] == '-' && w[1] != '-') {
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (w[i] == '/' || w[i] == '~' || w[i] == '.') out.push_back(w.substr(i));
    }
  }
  return out;
}

// Whether an operand may name a place outside the project (an expansion may name any).
bool operand_outside(const ShellWord& word, const std::optional<fs::path>& root) {
  // An operand holding a "$" expansion counts as outside, since its value is known only when it
  // runs.
  if (word.expands) return true;
  return std::ranges::any_of(path_candidates(word.text), [&](std::string_view c) { return leads_outside(c, root); });
}

// ---------------------------------------------------------------------------
// Commands that run other commands or write files through their options

// Whether `word` is the long option `--NAME[=...]` with NAME a prefix of one of
// `names` (getopt accepts unambiguous abbreviations).
bool long_option_abbreviates(std::string_view word, std::initializer_list<std::string_view> names) {
  // "--" alone is the end of options, not a long option.
  if (!word.starts_with("--") || word.size() == 2) return false;
  std::string_view name =
      word.substr(2, word.find('=') == std::string_view::npos ? std::string_view::npos : word.find('=') - 2);
  if (name.empty()) return false;
  return std::ranges::any_of(names, [&](std::string_view full) { return full.starts_with(name); });
}

// Excludes "-" alone and long options.
bool is_short_options(std::string_view word) { return word.size() > 1 && word[0] == '-' && word[1] != '-'; }

// Whether a sed script runs a command (e, s///e), writes a file (w, W,
// s///w) or reads one outside the project (r, R), or cannot be read.
bool sed_script_unsafe(std::string_view s, const std::optional<fs::path>& root) {
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  auto skip_blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto rest_of_line = [&] {
    std::size_t nl = s.find('\n', i);
    std::string_view line = s.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? s.size() : nl;
    return line;
  };
  // Past the delimited text starting at i (the delimiter at i - 1); false when unterminated.
  auto delimited = [&](char delim) {
    for (; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == delim) {
        ++i;
        return true;
      }
    }
    return false;
  };
  auto address = [&] {
    if (std::isdigit(static_cast<unsigned char>(at(i)))) {
      while (std::isdigit(static_cast<unsigned char>(at(i))) || at(i) == '~') ++i;
    } else if (at(i) == '$') {
      ++i;
    } else if (at(i) == '/' || at(i) == '\\') {
      char delim = '/';
      // A "\cREGEXc" address uses the character after the backslash as its delimiter.
      if (at(i) == '\\') delim = at(++i);
      ++i;
      if (!delimited(delim)) return false;
      while (at(i) == 'I' || at(i) == 'M') ++i;
    }
    return true;
  };
  // Each pass reads one command: optional first and second address, optional '!', the command
  // letter and its arguments; the first doubtful command returns true, and running out of script
  // returns false.
  while (true) {
    while (i < s.size() && std::string_view(" \t\n;}").find(s[i]) != std::string_view::npos) ++i;
    if (i >= s.size()) return false;
    if (s[i] == '#') {
      rest_of_line();
      continue;
    }
    // An unterminated regex address makes the script unsafe.
    if (!address()) return true;
    skip_blanks();
    if (at(i) == ',') {
      ++i;
      skip_blanks();
      // A second address may be "+N" or "~N".
      if (at(i) == '+' || at(i) == '~') ++i;
      if (!address()) return true;
    }
    skip_blanks();
    while (at(i) == '!' || at(i) == ' ' || at(i) == '\t') ++i;
    // Past the end this reads '\0', which falls to the default branch, so an address with no
    // command is unsafe.
    char command = at(i++);
    // A '{' opens a block; the commands inside are read by the same loop.
    if (command == '{') continue;
    switch (command) {
      case '=':
      case 'd':
      case 'D':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'x':
      case 'z':
      case 'F':
        break;
      case 'l':
      case 'L':
      case 'q':
      case 'Q':
        skip_blanks();
        while (std::isdigit(static_cast<unsigned char>(at(i)))) ++i;
        break;
      case ':':
      case 'b':
      case 't':
      case 'T':
      case 'v':
        while (i < s.size() && s[i] != ';' && s[i] != '\n') ++i;
        break;
      case 'a':
      case 'i':
      case 'c':
        // Text to the end of the line; a backslash before the line feed continues it.
        while (i < s.size() && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
        break;
      case 'r':
      case 'R': {
        skip_blanks();
        // The file name is the rest of the line, so "r /etc/passwd" is judged as an absolute path.
        if (leads_outside(rest_of_line(), root)) return true;
        break;
      }
      case 's':
      case 'y': {
        char delim = at(i++);
        // A missing delimiter, a line feed or a backslash as delimiter cannot be read and counts
        // as unsafe.
        if (delim == '\0' || delim == '\n' || delim == '\\') return true;
        // Both the pattern and the replacement (or both character lists of y) must end with the
        // delimiter.
        if (!delimited(delim) || !delimited(delim)) return true;
        if (command == 'y') break;
        while (i < s.size() && std::string_view("gpiImM0123456789").find(s[i]) != std::string_view::npos) ++i;
        if (at(i) == 'e' || at(i) == 'w') return true;
        break;
      }
      default:  // e, w, W and anything not understood
        return true;
    }
    skip_blanks();
    // After a command only ';', a line feed, '}' or '#' may follow; "p x" is unsafe.
    if (i < s.size() && std::string_view(";\n}#").find(s[i]) == std::string_view::npos) return true;
  }
}

// Where a sed command's scripts are: the words holding them, with the offset
// of the script in the word, and whether one comes from a file, which cannot
// be judged.
struct SedScripts {
  // Pairs of word index and offset of the script within that word.
  std::vector<std::pair<std::size_t, std::size_t>> words;
  bool from_file = false;
};

SedScripts sed_scripts(const std::vector<ShellWord>& words) {
  SedScripts found;
  std::vector<std::size_t> operands;
  bool options_end = false;
  for (std::size_t k = 1; k < words.size(); ++k) {
    std::string_view w = words[k].text;
    // The word after an option that takes a value; a missing one is no script.
    auto value_word = [&]() -> std::optional<std::size_t> {
      if (k + 1 >= words.size()) return std::nullopt;
      // Advancing k makes the caller's loop skip the value word.
      return ++k;
    };
    // After "--", and for "-" or a word not starting with '-', the word is an operand.
    if (options_end || w == "-" || w.empty() || w[0] != '-') {
      operands.push_back(k);
    } else if (w == "--") {
      options_end = true;
    } else if (w.starts_with("--")) {
      bool inline_value = w.find('=') != std::string_view::npos;
      if (long_option_abbreviates(w, {"file"})) found.from_file = true;
      if (long_option_abbreviates(w, {"expression"})) {
        if (inline_value) {
          // "--expression=p" puts the script just after '='.
          found.words.emplace_back(k, w.find('=') + 1);
        } else if (std::optional<std::size_t> at = value_word()) {
          found.words.emplace_back(*at, 0);
        }
      } else if (long_option_abbreviates(w, {"line-length"}) && !inline_value) {
        // Skips the value so it is not taken for an operand and so for the script.
        value_word();
      }
    } else {
      // A short-option cluster is read until 'e', 'f' or 'l', whose value is the rest of the word
      // or else the next word: "-nep" gives the script "p" at offset 3, "-ne p" gives the next
      // word.
      for (std::size_t j = 1; j < w.size(); ++j) {
        if (w[j] == 'f') found.from_file = true;
        if (w[j] == 'e' || w[j] == 'f' || w[j] == 'l') {
          if (j + 1 < w.size()) {
            if (w[j] == 'e') found.words.emplace_back(k, j + 1);
          } else if (std::optional<std::size_t> at = value_word(); at && w[j] == 'e') {
            found.words.emplace_back(*at, 0);
          }
          break;
        }
      }
    }
  }
  // With no -e, --expression, -f or --file, the first operand is the script: "sed p file" takes
  // "p".
  if (found.words.empty() && !found.from_file && !operands.empty()) found.words.emplace_back(operands.front(), 0);
  return found;
}

// Whether a sed command's scripts are unsafe; a script file cannot be judged.
bool sed_unsafe(const std::vector<ShellWord>& words, const std::optional<fs::path>& root) {
  SedScripts scripts = sed_scripts(words);
  // Any -f or --file makes the command unsafe, since the script's text is not in the command.
  if (scripts.from_file) return true;
  return std::ranges::any_of(scripts.words, [&](const auto& at) {
    return sed_script_unsafe(std::string_view(words[at.first].text).substr(at.second), root);
  });
}

// Whether a short-option word holds one of `letters` before any letter of
// `with_value` (whose value is the rest of the word).
bool short_option_has(std::string_view w, std::string_view letters, std::string_view with_value) {
  // E.g. with letters "o" and with_value "ktST", "-ro" holds 'o' but "-ko" does not, because 'k'
  // takes "o" as its value.
  if (!is_short_options(w)) return false;
  for (std::size_t j = 1; j < w.size(); ++j) {
    if (letters.find(w[j]) != std::string_view::npos) return true;
    if (with_value.find(w[j]) != std::string_view::npos) return false;
  }
  return false;
}

// uniq with a second operand writes it.
bool uniq_writes(const std::vector<ShellWord>& words) {
  int operands = 0;
  bool options_end = false;
  for (std::size_t k = 1; k < words.size(); ++k) {
    std::string_view w = words[k].text;
    // Counts operands while skipping the values of -f, -s, -w and their long forms, so "uniq in
    // out" has two and writes.
    if (options_end || w == "-" || w.empty() || w[0] != '-') {
      ++operands;
    } else if (w == "--") {
      options_end = true;
    } else if (w.starts_with("--")) {
      if (w.find('=') == std::string_view::npos &&
          long_option_abbreviates(w, {"skip-fields", "skip-chars", "check-chars"})) {
        ++k;
      }
    } else {
      for (std::size_t j = 1; j < w.size(); ++j) {
        if (std::string_view("fsw").find(w[j]) != std::string_view::npos) {
          // The value is in the next word only when the option letter ends the word.
          if (j + 1 == w.size()) ++k;
          break;
        }
      }
    }
  }
  return operands >= 2;
}

// git: configuration and helper programs from the command line, output files,
// pagers run on results.
bool git_unsafe(const std::vector<ShellWord>& words) {
  std::size_t k = 1;
  // Global options before the subcommand.
  for (; k < words.size() && words[k].text.starts_with("-"); ++k) {
    std::string_view w = words[k].text;
    if (w == "-c" || long_option_abbreviates(w, {"config-env", "exec-path"})) return true;
    // These take the next word as their value, so it is skipped; the "=value" forms need no skip.
    if ((w == "-C" || w == "--git-dir" || w == "--work-tree" || w == "--namespace" || w == "--super-prefix")) ++k;
  }
  std::string_view subcommand = k < words.size() ? std::string_view(words[k].text) : std::string_view();
  // Every word is scanned, before and after the subcommand, for options that run programs or write
  // files.
  for (std::size_t j = 1; j < words.size(); ++j) {
    std::string_view w = words[j].text;
    if (long_option_abbreviates(w, {"upload-pack", "receive-pack", "open-files-in-pager", "output", "exec"})) {
      return true;
    }
    if (short_option_has(w, "O", "")) return true;
    // For ls-remote, -u names the upload program to run.
    if (j > k && subcommand == "ls-remote" && short_option_has(w, "u", "")) return true;
  }
  return false;
}

// Names that run the command in their operands.
constexpr std::string_view COMMAND_RUNNERS[] = {
    "env",    "time",   "nice",     "nohup",  "xargs",   "command", "exec",   "builtin", "eval",   "timeout",
    "stdbuf", "setsid", "sudo",     "doas",   "su",      "chroot",  "ionice", "taskset", "strace", "ltrace",
    "watch",  "flock",  "unbuffer", "script", "busybox", "source",  ".",      "trap"};

// Whether the part's options make an allow-listed program run commands or write files.
bool runs_or_writes(const std::vector<ShellWord>& words, const std::optional<fs::path>& root) {
  std::string_view name = words.front().text;
  // A runner with anything after it is refused; a bare "env" or "time" passes here.
  if (std::ranges::find(COMMAND_RUNNERS, name) != std::end(COMMAND_RUNNERS)) return words.size() > 1;
  auto any_word = [&](auto predicate) {
    return std::any_of(words.begin() + 1, words.end(), [&](const ShellWord& w) { return predicate(w.text); });
  };
  if (name == "find") {
    // find options that delete, write files or run a command after a prompt.
    return any_word([](std::string_view w) {
      return w == "-delete" || w == "-fprint" || w == "-fprint0" || w == "-fprintf" || w == "-fls" || w == "-ok" ||
             w == "-okdir";
    });
  }
  if (name == "sed") return sed_unsafe(words, root);
  if (name == "sort") {
    return any_word([](std::string_view w) {
      // -o may stand in a cluster, unless an earlier letter takes a value; --compress-program runs
      // a program.
      return long_option_abbreviates(w, {"output", "compress-program"}) || short_option_has(w, "o", "ktST");
    });
  }
  if (name == "uniq") return uniq_writes(words);
  if (name == "tree") return any_word([](std::string_view w) { return short_option_has(w, "oR", ""); });
  // Only "--pre" spelled in full, with or without a value, is caught here.
  if (name == "rg") return any_word([](std::string_view w) { return w == "--pre" || w.starts_with("--pre="); });
  if (name == "git") return git_unsafe(words);
  return false;
}

// Whether the command word is, or may expand to, something other than itself.
bool command_word_expands(const ShellWord& word) {
  // A glob, or a leading '$' or '~', may turn the command word into another name when the shell
  // runs it.
  return word.expands || word.globs || word.text.starts_with("$") || word.text.starts_with("~");
}

std::string part_text(const ShellPart& part) {
  std::string text;
  for (const ShellWord& word : part.words) {
    if (&word != &part.words.front()) text += ' ';
    text += word.text;
  }
  // Joins the unquoted words with single spaces, so the patterns see grep a b for grep 'a' "b".
  return pytext::strip(text);
}

// ---------------------------------------------------------------------------
// The project configuration

const Json& section(const Json& config, std::string_view key) {
  // A missing section reads as an empty map.
  static const Json empty = Json::object();
  auto it = config.find(std::string(key));
  if (it == config.end()) return empty;
  if (!it->is_object())
    throw std::invalid_argument("The project configuration's \"" + std::string(key) + "\" is not a map.");
  return *it;
}

std::string configured(const Json& config, std::string_view key, std::string_view entry) {
  const Json& sec = section(config, key);
  auto it = sec.find(std::string(entry));
  // A missing or null entry gives "", which the caller treats as not configured.
  if (it == sec.end() || it->is_null()) return {};
  if (!it->is_string()) {
    throw std::invalid_argument("The project configuration's \"" + std::string(key) + "." + std::string(entry) +
                                "\" is not text.");
  }
  return pytext::strip(it->get_ref<const std::string&>());
}

// Whether the words after the configured test command keep to the project.
bool test_arguments_inside(std::string_view arguments, const std::optional<fs::path>& root) {
  std::vector<ShellPart> parts;
  try {
    // Read without separators, so ';' or '|' here is word text; the caller has already required
    // one part.
    parts = lex(arguments, false);
  } catch (const CommandSplitError&) {
    // Arguments that cannot be split do not keep to the project.
    return false;
  }
  for (const ShellPart& part : parts) {
    if (std::ranges::any_of(part.words, [&](const ShellWord& w) { return operand_outside(w, root); })) return false;
  }
  return true;
}

std::string dump_result(const Json& map) {
  pytext::DumpOptions options;
  // Indented by two, so shell results are multi-line JSON.
  options.indent = 2;
  return pytext::json_dumps(map, options);
}

}  // namespace

std::vector<ShellPart> split_command_parts(std::string_view command) { return lex(command, true); }

std::vector<std::string> split_shell_words(std::string_view command) {
  std::vector<std::string> words;
  for (ShellPart& part : lex(command, false)) {
    for (ShellWord& word : part.words) words.push_back(std::move(word.text));
  }
  return words;
}

CommandCheck is_command_blocked(std::string_view command_in, const Json& project_config,
                                const std::optional<fs::path>& project_root) {
  // A null configuration reads as an empty map; any other value that is not a map raises.
  if (!project_config.is_null() && !project_config.is_object()) {
    throw std::invalid_argument("The project configuration is not a map.");
  }
  const Json config = project_config.is_null() ? Json::object() : project_config;
  const std::string command = pytext::strip(command_in);
  // A blank command gives the same default CommandCheck as an allowed one.
  if (command.empty()) return {};

  std::vector<ShellPart> parts;
  try {
    parts = split_command_parts(command);
  } catch (const CommandSplitError&) {
    // A command that cannot be split is refused with the whole trimmed command named; this comes
    // before the redirection check.
    return {true, not_authorised(command)};
  }
  // Any '>' counts, quoted or not: the pattern (?:[&12])?>>? is found exactly then.
  if (command.find('>') != std::string::npos) return {true, REDIRECTION_MESSAGE};

  const std::string lint_check = configured(config, "linting", "check");
  const std::string lint_fix = configured(config, "linting", "fix");
  // An exact match of a configured lint command is allowed without the per-part checks, but only
  // after the '>' check.
  if ((!lint_check.empty() && command == lint_check) || (!lint_fix.empty() && command == lint_fix)) return {};
  const std::string test_command = configured(config, "testing", "command");
  if (!test_command.empty()) {
    if (command == test_command) return {};
    // The test command with arguments passes only when a blank follows it, the whole command is
    // one part without substitution and every argument keeps to the project: with "pytest",
    // "pytest tests/a.py" passes, while "pytestx", "pytest ../x" and "pytest; rm x" fall to the
    // checks below.
    if (command.starts_with(test_command) && command.size() > test_command.size() &&
        (command[test_command.size()] == ' ' || command[test_command.size()] == '\t') && parts.size() == 1 &&
        !parts.front().substitution &&
        test_arguments_inside(std::string_view(command).substr(test_command.size()), project_root)) {
      return {};
    }
  }
  const std::string build_command = configured(config, "building", "command");
  if (!build_command.empty() && command == build_command) return {};

  // Parts are checked in order and the first refusal is returned; a command passes only when every
  // part does.
  for (const ShellPart& part : parts) {
    const ShellWord& first = part.words.front();
    const std::string& name = first.text;
    auto after_name = [&](auto predicate) {
      return std::any_of(part.words.begin() + 1, part.words.end(),
                         [&](const ShellWord& w) { return predicate(w.text); });
    };
    if (part.substitution || command_word_expands(first)) return {true, not_authorised(name)};
    if (name == "find" && after_name([](std::string_view w) { return w == "-exec" || w == "-execdir"; })) {
      return {true, FIND_MESSAGE};
    }
    // -i may also stand among other short options (-ni), before one that takes a value.
    if (name == "sed" && after_name([](std::string_view w) {
          return w.starts_with("-i") || long_option_abbreviates(w, {"in-place"}) || short_option_has(w, "i", "efl");
        })) {
      return {true, SED_MESSAGE};
    }
    // The program's own options can run commands or write files even when its name is allowed.
    if (runs_or_writes(part.words, project_root)) return {true, not_authorised(name)};
    // A sed script is judged by its commands, not as a path.
    std::vector<std::size_t> scripts;
    if (name == "sed") {
      for (const auto& at : sed_scripts(part.words).words) scripts.push_back(at.first);
    }
    for (std::size_t k = 1; k < part.words.size(); ++k) {
      // Every other word after the command word must keep to the project.
      if (std::ranges::find(scripts, k) == scripts.end() && operand_outside(part.words[k], project_root)) {
        return {true, not_authorised(name)};
      }
    }
    // An allowed name passes by exact match; otherwise some pattern must be found in the joined
    // part text.
    if (std::ranges::find(ALLOWED_SHELL_COMMANDS, name) != ALLOWED_SHELL_COMMANDS.end()) continue;
    if (patterns().any_found(part_text(part))) continue;
    return {true, not_authorised(name)};
  }
  return {};
}

std::string shell_error(const Json& command, std::string_view err_msg) {
  Json map = Json::object();
  map["command"] = command;
  map["stdout"] = "";
  map["stderr"] = std::string(err_msg);
  map["returncode"] = nullptr;
  map["error"] = true;
  return dump_result(map);
}

std::optional<std::string> empty_command_message(std::string_view trimmed) {
  if (trimmed.empty() || split_shell_words(trimmed).empty()) return "Empty command received.";
  return std::nullopt;
}

std::string process_shell_output(const Json& output) { return dump_result(output); }

}  // namespace quarvo::ai::tools
