# Every dependency comes from Debian packages that scripts/setup installs.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS json url)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
# libzip's CMake package file is broken without the zip tools; pkg-config is reliable.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# sd-daemon of libsystemd: web mode's readiness, stopping and watchdog notifications.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The run journal's file.
find_package(SQLite3 REQUIRED)
find_path(CLI11_INCLUDE_DIR CLI/CLI.hpp REQUIRED)
if(VESTREL_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VESTREL_BENCH)
  find_package(benchmark QUIET)
endif()
