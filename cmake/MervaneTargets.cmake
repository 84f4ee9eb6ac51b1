# Shared target settings: warnings on our own code (errors when MERVANE_WERROR is on, as the
# project's own checks set it), optional sanitizers, and one helper that turns a test source into a
# labelled CTest entry.

if(MERVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MERVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

function(mervane_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(NOT MERVANE_WERROR)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Werror)
  # At -O3 GCC 12 reports false overlaps, sizes and bounds of the copies inlined from std::string
  # (-Wrestrict, -Wstringop-overflow, -Wstringop-overread, -Warray-bounds) and false
  # -Wmaybe-uninitialized strings in tables of aggregates; under the sanitizers, false
  # -Wmaybe-uninitialized inside std::regex. They stay visible as warnings.
  set(o3_false_positives -Wno-error=restrict -Wno-error=stringop-overflow
    -Wno-error=stringop-overread -Wno-error=array-bounds -Wno-error=maybe-uninitialized)
  target_compile_options(${target} PRIVATE
    "$<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:${o3_false_positives}>")
  if(MERVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized)
  endif()
endfunction()

# mervane_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest executable and registers its cases with CTest (default label "unit").
function(mervane_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  mervane_target_defaults(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Parsing the GoogleTest header is much of a small test file's compile time: every test shares
  # one precompiled copy.
  if(NOT TARGET MervaneTestFramework)
    add_library(MervaneTestFramework OBJECT ${PROJECT_SOURCE_DIR}/cmake/TestFramework.cpp)
    mervane_target_defaults(MervaneTestFramework)
    target_link_libraries(MervaneTestFramework PRIVATE GTest::gtest)
    target_precompile_headers(MervaneTestFramework PRIVATE <gtest/gtest.h>)
  endif()
  target_precompile_headers(${T_NAME} REUSE_FROM MervaneTestFramework)
  # Tests built with other definitions (GTK's -pthread defines _REENTRANT) cannot use the shared
  # copy; the compiler then parses the header itself, which is no error.
  target_compile_options(${T_NAME} PRIVATE -Wno-error=invalid-pch)
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()

include(GoogleTest)
