# shellcheck shell=bash
# What the scripts share to configure and build Vestrel; sourced, from the repository's root.
#
# Every script configures its build folder the same way (Ninja, VESTREL_WERROR, ccache), so that
# scripts/test, scripts/demo and scripts/chaos can share one folder and rebuild only what changed.

# vestrel_configure <build dir> <log> [cmake args...]
# Configures <build dir> with Ninja, VESTREL_WERROR (default ON) and, when ccache is installed,
# ccache as the compiler launcher, plus the given arguments. cmake's output goes to <log>; the
# status is cmake's.
vestrel_configure() {
  local dir=$1 log=$2
  shift 2
  local args=(-S . -B "$dir" -G Ninja -DVESTREL_WERROR="${VESTREL_WERROR:-ON}" "$@")
  command -v ccache >/dev/null 2>&1 && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  mkdir -p "$dir"
  cmake "${args[@]}" >"$log" 2>&1
}

# vestrel_build_program <script name> <build dir> [cmake args...]
# Configures <build dir> (its log: <build dir>/<script name>-configure.log) and builds the vestrel
# program quietly. On a failure it says so on standard error, with the log when configuring
# failed, and returns 1.
vestrel_build_program() {
  local script=$1 dir=$2
  shift 2
  local log=$dir/$script-configure.log
  echo "$script: building vestrel in $dir/"
  if ! vestrel_configure "$dir" "$log" "$@"; then
    cat "$log" >&2
    echo "$script: configuring the build failed" >&2
    return 1
  fi
  if ! ninja -C "$dir" vestrel >/dev/null; then
    echo "$script: building vestrel failed (run: ninja -C $dir vestrel)" >&2
    return 1
  fi
}
