# VESTREL_SANITIZE=address builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# VESTREL_SANITIZE=thread with ThreadSanitizer. The flags go on every target, libraries included.
if(VESTREL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VESTREL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VESTREL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VESTREL_SANITIZE must be empty, 'address' or 'thread', not '${VESTREL_SANITIZE}'")
endif()
