# Per-target defaults: warnings, sanitizers and the shared precompiled header.
# K418_PCH: every target reuses one precompiled header of the Boost, JSON and
# standard headers nearly all include (k418_pch, or k418_pch_tests with the
# test framework for the test binaries), parsed once per build instead of
# once per unit. The test command turns it on; a build without it checks
# that each unit includes what it uses.
option(K418_PCH "Reuse one precompiled header across targets" OFF)

# K418_WERROR: warnings as errors. Off by default, so that a newer or other
# compiler's new warnings do not stop a developer; the test command's builds
# turn it on.
option(K418_WERROR "Treat compiler warnings as errors" OFF)

function(k418_pch_flags target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow)
    # Implicit narrowing in the programs and their libraries. Not in tests/
    # and bench/, whose findings are all benign (counts, sizes and clock
    # ticks turned into doubles for a measure). Clang's -Wconversion also
    # holds -Wsign-conversion, which GCC's does not: its findings (index
    # loops, bytes read as unsigned char) are benign here too.
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${dir})
    if(NOT dir MATCHES "^(tests|bench)(/|$)")
      target_compile_options(${target} PRIVATE -Wconversion
        $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>)
    endif()
  endif()
  if(K418_WERROR AND MSVC)
    target_compile_options(${target} PRIVATE /WX)
  elseif(K418_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # Clang checks the locks of the runtime state (backend/thread_safety.hpp).
  if(K418_THREAD_SAFETY_ANALYSIS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
endfunction()

function(k418_defaults target)
  cmake_parse_arguments(D "TEST" "" "" ${ARGN})
  k418_pch_flags(${target})
  get_target_property(type ${target} TYPE)
  # Position-independent code (a preloaded shim) cannot use the header.
  if(K418_PCH AND NOT type MATCHES "SHARED|MODULE")
    # The header holds Asio in its separate-compilation form: units that
    # use no Boost get the same switches, or the header would not fit them,
    # and Asio's compiled part for the error categories its headers name.
    target_compile_definitions(${target} PRIVATE
      BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
    target_link_libraries(${target} PRIVATE k418_asio)
    if(D_TEST)
      target_precompile_headers(${target} REUSE_FROM k418_pch_tests)
    else()
      target_precompile_headers(${target} REUSE_FROM k418_pch)
    endif()
  endif()
endfunction()

# The targets that build the shared headers: same options as every user.
function(k418_pch_targets)
  if(NOT K418_PCH)
    return()
  endif()
  add_library(k418_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
  k418_pch_flags(k418_pch)
  target_link_libraries(k418_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(k418_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/common.hpp)
  if(K418_BUILD_TESTS)
    find_package(GTest REQUIRED)
    add_library(k418_pch_tests STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
    k418_pch_flags(k418_pch_tests)
    target_compile_definitions(k418_pch_tests PRIVATE
      BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)
    target_link_libraries(k418_pch_tests PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    target_precompile_headers(k418_pch_tests PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/tests.hpp)
  endif()
endfunction()

if(K418_SANITIZE)
  add_compile_options(-fsanitize=${K418_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${K418_SANITIZE})
  if(K418_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # clang 14's function check cannot compile Asio coroutine frames.
    add_compile_options(-fno-sanitize=function)
  endif()
  if(K418_SANITIZE MATCHES "thread")
    # Asio's fences are not understood by TSan; the warning is noise.
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(WIN32)
  # BOOST_SYSTEM_USE_UTF8: Boost's system messages from the wide message
  # table as UTF-8, not in the ANSI code page (which the page and the logs
  # would show garbled on a French system). In every unit alike: the
  # category's inline code must be the same everywhere.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_SYSTEM_USE_UTF8)
endif()
