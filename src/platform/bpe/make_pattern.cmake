# Writes the o200k_base pre-tokeniser pattern with explicit Unicode 16 classes.
#   cmake -DINPUT=unicode16Data.js -DTEMPLATE=o200k_pattern.inc.in -DOUTPUT=<file> -P make_pattern.cmake
#
# INPUT holds the classes as JavaScript character-class bodies (\uXXXX and \u{X}
# escapes, "-" for ranges); each becomes a PCRE2 class body with \x{X} escapes.
# The pattern is the official one,
#   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
#   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
#   |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
# with those classes for \p{..} and the White_Space property for \s, because
# PCRE2's own tables are of an older Unicode version and its \s also matches U+180E.

foreach(var INPUT TEMPLATE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_pattern.cmake needs -D${var}=...")
  endif()
endforeach()

file(READ "${INPUT}" js)

function(class_body name out)
  if(NOT js MATCHES "const UNICODE_16_${name}_RANGES = String\\.raw`([^`]*)`;")
    message(FATAL_ERROR "${INPUT}: no UNICODE_16_${name}_RANGES")
  endif()
  set(body "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\\\\u\\{([0-9A-Fa-f]+)\\}" "\\\\x{\\1}" body "${body}")
  string(REGEX REPLACE "\\\\u([0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f])" "\\\\x{\\1}" body "${body}")
  string(REGEX REPLACE "\\\\x\\{[0-9A-Fa-f]+\\}|-" "" rest "${body}")
  if(NOT rest STREQUAL "" OR body STREQUAL "")
    message(FATAL_ERROR "${INPUT}: UNICODE_16_${name}_RANGES is not a list of code points and ranges")
  endif()
  if(body MATCHES "\\\\x\\{0*[dD][89a-fA-F][0-9a-fA-F][0-9a-fA-F]\\}")
    message(FATAL_ERROR "${INPUT}: UNICODE_16_${name}_RANGES holds a surrogate")
  endif()
  set(${out} "${body}" PARENT_SCOPE)
endfunction()

class_body(LETTER L)
class_body(NUMBER N)
class_body(O200K_UPPER UPPER)
class_body(O200K_LOWER LOWER)
set(S "\\t\\n\\x{0B}\\f\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}")
set(C "(?i:'s|'t|'re|'ve|'m|'ll|'d)?")

set(PATTERN
  "[^\\r\\n${L}${N}]?[${UPPER}]*[${LOWER}]+${C}"
  "|[^\\r\\n${L}${N}]?[${UPPER}]+[${LOWER}]*${C}"
  "|[${N}]{1,3}"
  "| ?[^${S}${L}${N}]+[\\r\\n/]*"
  "|[${S}]*[\\r\\n]+"
  "|[${S}]+(?![^${S}])"
  "|[${S}]+")
string(JOIN "" PATTERN ${PATTERN})
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
