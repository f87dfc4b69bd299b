# One place for warnings: every target of the project gets them through vestrel_warnings.
add_library(vestrel_warnings INTERFACE)
target_compile_options(vestrel_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(VESTREL_WERROR)
  target_compile_options(vestrel_warnings INTERFACE -Werror)
endif()
