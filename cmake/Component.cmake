# vestrel_component(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# Declares one component library. A listed source that does not exist stops the configuration
# with its name (a file renamed or removed without its listing); with no source at all the
# component is an interface library that only carries its include path and dependencies.
# scripts/lint reads DEPS and PRIVATE_DEPS: a component includes only the components they reach.
function(vestrel_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set(srcs)
  foreach(s IN LISTS A_SOURCES)
    if(NOT IS_ABSOLUTE ${s})
      set(s ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endif()
    if(NOT EXISTS ${s})
      message(FATAL_ERROR "${name}: the source ${s} does not exist")
    endif()
    list(APPEND srcs ${s})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE vestrel_warnings ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# vestrel_test(<name> [LIBS <targets...>] [PROGRAMS <targets...>] [THREADS <patterns...>]): one
# test executable from every .cpp file of the calling folder, registered with CTest test by test.
# - THREADS names the tests in which threads meet, as GoogleTest filter patterns ("Suite*",
#   "Suite.Test*", "*" for all): they carry the CTest label "threads", which the
#   ThreadSanitizer run of scripts/test selects (ctest -L).
# - The files are compiled as a unity build, eight to a translation unit: the heavy headers
#   (GoogleTest, Asio, Boost.JSON) are parsed and their templates compiled once per batch instead
#   of once per file. Helpers in a file's anonymous namespace must therefore be unique within its
#   folder; shared ones belong in a header of the folder.
# - PROGRAMS are the executables the tests run. The test is linked after them, so that ctest finds
#   them built, but its files compile while they are still being built (under Ninja the programs
#   are dependencies of the link step alone; add_dependencies would hold back every compile).
function(vestrel_test name)
  cmake_parse_arguments(A "" "" "LIBS;PROGRAMS;THREADS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${A_LIBS} vestrel_test_support GTest::gtest GTest::gmock GTest::gtest_main vestrel_warnings)
  target_compile_definitions(${name} PRIVATE
    VESTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VESTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(program IN LISTS A_PROGRAMS)
    if(CMAKE_GENERATOR MATCHES "Ninja")
      set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
    else()
      add_dependencies(${name} ${program})
    endif()
  endforeach()
  if(NOT A_THREADS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    return()
  endif()
  # The threaded tests and the others, each listed by a filter of its own.
  list(JOIN A_THREADS ":" threaded)
  gtest_discover_tests(${name} TEST_FILTER "${threaded}" TEST_LIST ${name}_THREADED_TESTS
    DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS threads)
  if(NOT threaded STREQUAL "*")
    gtest_discover_tests(${name} TEST_FILTER "-${threaded}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
