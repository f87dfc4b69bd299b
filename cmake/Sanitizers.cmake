# VESTREL_SANITIZE=address builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# VESTREL_SANITIZE=thread with ThreadSanitizer. The flags go on every target, libraries included.
# Once the sanitizers change inlining, g++ 12 reports false -Wmismatched-new-delete on coroutine
# frames (their operator new and delete come from Asio as a matched pair) and false
# -Wmaybe-uninitialized inside std::regex and std::function; the normal build keeps both.
if(NOT VESTREL_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
# A sanitizer's report needs line tables, not full debug information (-g1), and exact stacks,
# which -Og keeps. On the HTTP client's file, compiled side by side: the build type's -O2 -g took
# 234 s and -O1 -g1 117 s; in a second run -O1 took 82 s and -Og 52 s. The undefined-behaviour
# checks make the optimiser's work on every coroutine frame far larger. These come after the
# build type's own flags, so they win whatever the type.
if(NOT VESTREL_SANITIZE STREQUAL "")
  add_compile_options(-Og -g1)
endif()
if(VESTREL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VESTREL_SANITIZE STREQUAL "thread")
  # Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model; g++ warns
  # about every use. The races it could hide are on Asio's own handoffs, not on our data.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT VESTREL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VESTREL_SANITIZE must be empty, 'address' or 'thread', not '${VESTREL_SANITIZE}'")
endif()
