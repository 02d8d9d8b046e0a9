#!/usr/bin/env bash
# The Python module's default follows what each configure finds: a build
# folder configured while pybind11 could not be found (as ./scripts/demo
# configures build/ before ./scripts/test installs it) builds the module,
# and registers its tests, at the next configure that finds it; a choice
# made on the command line is kept. While the module is left out, the
# configure says so and the test run holds a skipped notice.
#
# "Not installed" is played by CMAKE_DISABLE_FIND_PACKAGE_pybind11, so that
# nothing on the machine changes.
#
#   python_default.sh CMAKE SOURCE_DIR
#
# Exits 77 (skipped) where pybind11 is not installed at all.
set -euo pipefail
cmake=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build

failed=0
configure() {
  "$cmake" -S "$source" -B "$build" "$@" >"$work/out" 2>&1
}
expect() { # what, then a command that must succeed
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    sed 's/^/    /' "$work/out" >&2
    failed=1
  fi
}
says() { grep -q -- "$1" "$work/out"; }
notice() { grep -q 'python_left_out' "$build/tests/CTestTestfile.cmake"; }

# As the demo does, before the set-up installed pybind11.
configure -DKESTRANA_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON
expect "left out while pybind11 cannot be found" \
  says 'kestrana Python module: left out: pybind11 or the Python 3 headers were not found'

# As the tests do, once it is installed.
configure -DKESTRANA_BUILD_TESTS=ON -UCMAKE_DISABLE_FIND_PACKAGE_pybind11
if says 'kestrana Python module: left out: pybind11'; then
  echo "pybind11 is not installed here: nothing to show"
  exit 77
fi
expect "built at the next configure that finds pybind11" says 'kestrana Python module: built'
expect "its tests registered" test -e "$build/tests/python/CTestTestfile.cmake"
expect "no notice while it is built" eval '! notice'

# Left out again: the test run says so.
configure -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON
expect "left out again" says 'kestrana Python module: left out: pybind11'
expect "a skipped notice in the test run" notice

# A choice is kept, whatever is found.
configure -UCMAKE_DISABLE_FIND_PACKAGE_pybind11 -DKESTRANA_PYTHON=OFF
expect "OFF kept though pybind11 is found" says 'kestrana Python module: left out: KESTRANA_PYTHON is OFF'
expect "OFF gives the notice too" notice
if configure -DKESTRANA_PYTHON=ON -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON; then
  echo "FAILED: ON without pybind11 configured" >&2
  failed=1
fi
expect "ON insists" says 'KESTRANA_PYTHON needs pybind11'

exit $failed
