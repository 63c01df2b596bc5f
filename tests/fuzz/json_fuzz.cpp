// JSON files: parsing with the nesting bound, then writing back as Python would.
// A parsed value must write and read back to the same value, in strict JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "platform/pytext/json.hpp"
#include "platform/pytext/repr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::ordered_json value;
  try {
    value = pytext::parse_json(text);
  } catch (const std::exception&) {
    return 0;  // refused: a syntax error or nesting past the bound
  }
  (void)pytext::py_repr(value);
  (void)pytext::json_dumps(value);
  pytext::DumpOptions strict;
  strict.allow_nan = false;
  pytext::DumpOptions indented = strict;
  indented.indent = 2;
  for (const pytext::DumpOptions& options : {strict, indented}) {
    std::string written;
    try {
      written = pytext::json_dumps(value, options);
    } catch (const std::invalid_argument&) {
      return 0;  // a number out of the double range read as infinite
    }
    if (pytext::parse_json(written) != value) {
      std::abort();
    }
  }
  return 0;
}
