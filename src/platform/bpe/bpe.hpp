#pragma once

// Byte-pair-encoding tokenizer with OpenAI's o200k_base encoding.
//
// The rank data is read, on first use, from share/quarvo/ beside the folder of
// this library (lib/). Encodings are built once and live until the process
// ends; every member is safe to call from several threads at once.
//
// Text is UTF-8. Input that is not valid UTF-8 is read as if each ill-formed
// sequence were U+FFFD (Python's errors="replace").

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include "platform/visibility.hpp"

QUARVO_EXPORT_BEGIN

namespace bpe {

// An encoding or model name this tokenizer does not know.
class UnknownEncoding : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Text given to encode() spells a special token that was not allowed.
class DisallowedSpecialToken : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The rank data is missing or malformed.
class DataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Encoding {
 public:
  struct Impl;
  explicit Encoding(std::unique_ptr<Impl> impl);
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  const std::string& name() const;

  // Tokens of `text`, with special-token strings treated as ordinary text.
  std::vector<std::uint32_t> encode_ordinary(std::string_view text) const;

  // Tokens of `text`, where the special-token strings named in `allowed_special`
  // become their special tokens. Throws DisallowedSpecialToken when the text
  // holds any other special-token string of the encoding.
  std::vector<std::uint32_t> encode(std::string_view text, const std::vector<std::string>& allowed_special = {}) const;

  // The text of `tokens`; bytes that do not form valid UTF-8 (a character cut
  // between tokens) become U+FFFD. Throws std::invalid_argument for an id that
  // is no token of the encoding.
  std::string decode(std::span<const std::uint32_t> tokens) const;

  // encode_ordinary(text).size(), without building the token list.
  std::size_t count(std::string_view text) const;

  // The encoding's special-token strings.
  const std::vector<std::string>& special_tokens() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// "o200k_base".
const Encoding& get_encoding(std::string_view name);

// The encoding of an OpenAI model name: "gpt-4o", "gpt-4o-mini", "o1", "o3",
// "o4-mini", "gpt-4.1", "gpt-5" and names that begin with "o1-", "o3-",
// "o4-mini-", "gpt-5-", "gpt-4.5-", "gpt-4.1-", "chatgpt-4o-", "gpt-4o-" or
// "ft:gpt-4o" use o200k_base.
const Encoding& encoding_for_model(std::string_view model);

}  // namespace bpe

QUARVO_EXPORT_END
