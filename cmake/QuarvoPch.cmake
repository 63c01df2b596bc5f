# One precompiled header of the heavy outside headers, compiled once and reused by
# every module, platform layer and test. It holds outside headers only (Boost through
# platform/aio/asio.hpp, which reads them with default visibility): touching one of
# the product's own headers never rebuilds it. Every reusing target gets the
# macros these libraries' own targets define, so each header reads the same in every
# target as it does where the library itself is linked.
option(QUARVO_PCH "Share one precompiled header of the outside libraries' headers" ON)
if(NOT QUARVO_PCH)
  return()
endif()

set(quarvo_pch_source "${CMAKE_BINARY_DIR}/quarvo_pch/quarvo_pch.cpp")
file(CONFIGURE OUTPUT "${quarvo_pch_source}" CONTENT "// The precompiled header's own translation unit.\n")
add_library(quarvo_pch OBJECT "${quarvo_pch_source}")
# Shared libraries and executables reuse it alike, so it and they compile position-independent.
set_target_properties(quarvo_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(quarvo_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog)
target_precompile_headers(quarvo_pch PRIVATE
  "${PROJECT_SOURCE_DIR}/src/platform/aio/asio.hpp"
  <nlohmann/json.hpp>
  <spdlog/spdlog.h>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Without a timestamp the header's hash alone identifies it, so ccache can reuse its users' objects.
  target_compile_options(quarvo_pch PRIVATE -Xclang -fno-pch-timestamp)
endif()
