# quarvo_module(<dotted.name> SOURCES ... [LOADS <modules>...] [USES <modules>...] [LIBS <libs>...])
#
# Declares one of the product's modules: a shared library whose target and file
# carry the dotted module name (quarvo.ai.invoke_model -> libquarvo.ai.invoke_model.so).
# LOADS names the modules and platform layers whose types its headers show; they
# are linked publicly, so its users link them too. USES names those only its
# sources need; they are linked privately. LIBS are private outside libraries.
function(quarvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LOADS;USES;LIBS" ${ARGN})
  if(NOT M_SOURCES)
    message(FATAL_ERROR "quarvo_module(${name}) needs SOURCES")
  endif()
  add_library(${name} SHARED ${M_SOURCES})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME "${name}")
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${M_LOADS} PRIVATE ${M_USES} ${M_LIBS})
  target_link_options(${name} PRIVATE "-Wl,--no-undefined")
  quarvo_use_pch(${name})
endfunction()

# quarvo_platform(<layer> SOURCES ... [DEPS <libs>...] [LIBS <libs>...])
#
# Declares a platform layer under src/platform/<layer>: a shared library
# libquarvo-<layer>.so with target name <layer>. DEPS are public, LIBS private.
function(quarvo_platform name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_library(${name} SHARED ${P_SOURCES})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME "quarvo-${name}")
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${P_DEPS} PRIVATE ${P_LIBS})
  target_link_options(${name} PRIVATE "-Wl,--no-undefined")
  quarvo_use_pch(${name})
endfunction()

# quarvo_test(<name> SOURCES ... LIBS ... [LABELS ...] [CLOUD])
#
# One GoogleTest executable, registered with CTest test by test. CLOUD: the
# tests use the local cloud (tests/support/local_cloud.hpp); they run after the
# local_cloud fixture has started it, find it through QUARVO_LOCAL_CLOUD_DIR
# and carry the label "cloud".
function(quarvo_test name)
  cmake_parse_arguments(T "CLOUD" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  quarvo_use_pch(${name})
  # The folder of the test's sources, for fixtures beside them (__FILE__ may be relative under ccache).
  target_compile_definitions(${name} PRIVATE QUARVO_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Tests are listed when ctest runs, so building a test does not run it.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(T_CLOUD)
    # Discovery passes no list-valued property through, so a file that ctest
    # reads after the discovered tests sets them.
    list(APPEND T_LABELS cloud)
    set(cloud_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_cloud.cmake")
    file(WRITE "${cloud_file}"
      "if(DEFINED ${name}_TESTS)\n"
      "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
      "    LABELS \"${T_LABELS}\" FIXTURES_REQUIRED local_cloud\n"
      "    ENVIRONMENT \"QUARVO_LOCAL_CLOUD_DIR=${CMAKE_BINARY_DIR}/local_cloud\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${cloud_file}")
  endif()
endfunction()

# quarvo_use_pch(<target>): <target> reuses the shared precompiled header (cmake/QuarvoPch.cmake),
# if the build has one. A target whose compile flags differ from the others' (another -O level,
# other sanitizers) sets DISABLE_PRECOMPILE_HEADERS instead.
function(quarvo_use_pch target)
  if(NOT TARGET quarvo_pch)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM quarvo_pch)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # The header is compiled as for a shared library (-fPIC, where -fPIE would not match it).
    target_compile_options(${target} PRIVATE -fPIC)
  endif()
  target_compile_definitions(${target} PRIVATE
    $<TARGET_PROPERTY:Boost::headers,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:nlohmann_json::nlohmann_json,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:spdlog::spdlog,INTERFACE_COMPILE_DEFINITIONS>)
endfunction()
