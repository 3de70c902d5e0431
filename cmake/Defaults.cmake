# Per-target defaults: warnings and sanitizers.
function(k418_defaults target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  endif()
  # Clang checks the locks of the runtime state (backend/thread_safety.hpp).
  if(K418_THREAD_SAFETY_ANALYSIS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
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
