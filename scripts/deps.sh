#!/usr/bin/env bash
# What the scripts need from the machine, looked for the way the build will
# look for it: the libraries by a configure of cmake/probe/ (the same
# find_package calls and oldest versions as the kit's own configure, from
# cmake/KestranaRequirements.cmake), the programs on PATH. Only what is
# missing is installed, and only with apt-get, where there is one and
# KESTRANA_NO_INSTALL is not 1. Otherwise, or when that fails, it says what
# is missing and how to get it, and exits 1.
#
# Sourced by the scripts, which then call ks_need; or run by itself:
#
#   scripts/deps.sh [NEED...]       (default: build tests)
#
# A NEED is a group or one key of ks_describe:
#   build   the libraries and the two programs (./scripts/demo)
#   tests   with build: the tests, benchmarks and Python module (with the
#           check of its stub), and the commands the README's examples use
#           (./scripts/test)
#   fuzz    clang and its libFuzzer runtime (./scripts/fuzz)

ks_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The oldest version of NAME that cmake/KestranaRequirements.cmake names.
ks_min() {
  sed -n "s/^set(KESTRANA_MIN_$1 \([0-9.]*\)).*/\1/p" "$ks_root/cmake/KestranaRequirements.cmake"
}

# Sets ks_package (the Debian package that provides KEY) and ks_what (what
# it is, as the report shows it).
ks_describe() {
  case $1 in
  cmake) ks_package=cmake ks_what="CMake $ks_cmake_min or later" ;;
  make) ks_package=make ks_what="make" ;;
  cxx)
    ks_package=g++
    ks_what="a C and C++ compiler: GCC $(ks_min GCC) or later, or Clang $(ks_min CLANG) or later"
    ;;
  zlib) ks_package=zlib1g-dev ks_what="zlib $(ks_min ZLIB) or later, with its headers" ;;
  libssl) ks_package=libssl-dev ks_what="OpenSSL $(ks_min OPENSSL) or later, with its headers" ;;
  threads) ks_package=libc6-dev ks_what="the C library's threads" ;;
  sqlite) ks_package=libsqlite3-dev ks_what="SQLite $(ks_min SQLITE) or later, with its headers" ;;
  gtest) ks_package=libgtest-dev ks_what="GoogleTest" ;;
  benchmark) ks_package=libbenchmark-dev ks_what="Google Benchmark" ;;
  python) ks_package=python3-dev ks_what="Python $(ks_min PYTHON) or later, with its headers" ;;
  pybind11) ks_package=pybind11-dev ks_what="pybind11 $(ks_min PYBIND11) or later" ;;
  pkg-config) ks_package=pkg-config ks_what="pkg-config" ;;
  openssl) ks_package=openssl ks_what="the openssl command" ;;
  git) ks_package=git ks_what="git" ;;
  stubtest) ks_package=mypy ks_what="mypy's stubtest (the check of the Python module's stub)" ;;
  strace) ks_package=strace ks_what="strace, with which the benchmark's check counts a connection's calls" ;;
  clang) ks_package=clang ks_what="clang and clang++" ;;
  libfuzzer) ks_package=libclang-rt-dev ks_what="clang's libFuzzer runtime" ;;
  *) return 1 ;;
  esac
}
ks_cmake_min=$(sed -n 's/^cmake_minimum_required(VERSION \([0-9.]*\)).*/\1/p' \
  "$ks_root/CMakeLists.txt")

# Whether version $1 is at least $2 (dotted numbers).
ks_at_least() {
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]
}

# Appends "KEY|what was found" to ks_missing for each of the keys that is
# not there. The libraries are asked of cmake/probe/, which needs cmake, make
# and a compiler: when one of those is missing (ks_need asks for them first)
# the libraries are left unasked (ks_unasked=1).
ks_look() {
  local key probe_tests=OFF probe=0 version out entry line
  ks_unasked=0
  for key in "$@"; do
    case $key in
    cmake)
      if ! command -v cmake >/dev/null; then
        ks_missing+=("cmake|")
      else
        version=$(cmake --version | sed -n '1s/^cmake version \([0-9.]*\).*/\1/p')
        ks_at_least "$version" "$ks_cmake_min" || ks_missing+=("cmake|found $version")
      fi
      ;;
    make | pkg-config | openssl | git | stubtest | strace)
      command -v "$key" >/dev/null || ks_missing+=("$key|")
      ;;
    cxx)
      # As CMake picks them: CC and CXX when set, else the usual names.
      if [ -n "${CXX:-}" ]; then
        command -v "${CXX%% *}" >/dev/null || ks_missing+=("cxx|CXX=$CXX not found")
      elif ! command -v c++ >/dev/null && ! command -v g++ >/dev/null &&
        ! command -v clang++ >/dev/null; then
        ks_missing+=("cxx|")
      elif [ -n "${CC:-}" ]; then
        command -v "${CC%% *}" >/dev/null || ks_missing+=("cxx|CC=$CC not found")
      elif ! command -v cc >/dev/null && ! command -v gcc >/dev/null &&
        ! command -v clang >/dev/null; then
        ks_missing+=("cxx|no C compiler")
      fi
      ;;
    clang)
      { command -v clang && command -v clang++; } >/dev/null || ks_missing+=("clang|")
      ;;
    libfuzzer)
      # As the fuzz build links: a target with libFuzzer's main.
      if ! command -v clang++ >/dev/null ||
        ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char *, unsigned long) { return 0; }' |
        clang++ -fsanitize=fuzzer -x c++ - -o /dev/null 2>/dev/null; then
        ks_missing+=("libfuzzer|")
      fi
      ;;
    zlib | libssl | threads | sqlite) probe=1 ;;
    gtest | benchmark | python | pybind11) probe=1 probe_tests=ON ;;
    esac
  done
  [ "$probe" -eq 1 ] || return 0
  for entry in "${ks_missing[@]}"; do
    case ${entry%%|*} in
    cmake | make | cxx)
      ks_unasked=1
      return 0
      ;;
    esac
  done
  out=$(mktemp -d)
  if ! cmake -S "$ks_root/cmake/probe" -B "$out" -DKESTRANA_PROBE="$out/missing" \
    -DKESTRANA_BUILD_TESTS=$probe_tests >"$out/log" 2>&1; then
    echo "deps: looking for the libraries failed:" >&2
    cat "$out/log" >&2
    rm -rf "$out"
    exit 1
  fi
  while IFS= read -r line; do
    # Only the keys asked for; the probe answers for its whole group.
    for key in "$@"; do
      [ "${line%%|*}" != "$key" ] || ks_missing+=("$line")
    done
  done <"$out/missing"
  rm -rf "$out"
}

# Why nothing can be installed here, or nothing when apt-get can.
ks_no_install_reason() {
  if [ "${KESTRANA_NO_INSTALL:-}" = 1 ]; then
    echo "KESTRANA_NO_INSTALL=1"
  elif ! command -v apt-get >/dev/null; then
    echo "this machine has no apt-get"
  elif [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
    echo "installing needs root, and there is no sudo"
  fi
}

# Installs the Debian packages of the keys in ks_missing.
ks_install() {
  local entry packages=() sudo=""
  for entry in "${ks_missing[@]}"; do
    ks_describe "${entry%%|*}"
    packages+=("$ks_package")
  done
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "deps: installing ${packages[*]}" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${packages[@]}"
}

# Says what is missing and how to get it, then exits 1.
ks_fail() {
  local reason=$1 entry key found packages=()
  echo "deps: missing ($reason):" >&2
  for entry in "${ks_missing[@]}"; do
    key=${entry%%|*} found=${entry#*|}
    ks_describe "$key"
    packages+=("$ks_package")
    printf '  %s%s  [Debian, Ubuntu: %s]\n' "$ks_what" "${found:+ ($found)}" "$ks_package" >&2
  done
  if [ "$ks_unasked" -eq 1 ]; then
    echo "  (the libraries are looked for once CMake, make and a compiler are there)" >&2
  fi
  echo "deps: install them from the system's packages (on Debian or Ubuntu:" \
       "apt-get install ${packages[*]}), or, for a library installed elsewhere, name its" \
       "prefix in CMAKE_PREFIX_PATH; then run this again." >&2
  exit 1
}

# ks_need NEED...: returns when everything named is there, installing what
# it can; otherwise exits 1 (see the top of this file).
ks_need() {
  local keys=() need reason round
  for need in "$@"; do
    case $need in
    build) keys+=(cmake make cxx zlib libssl threads sqlite) ;;
    tests) keys+=(cmake make cxx zlib libssl threads sqlite gtest benchmark python pybind11
                  pkg-config openssl git stubtest) ;;
    fuzz) keys+=(clang libfuzzer) ;;
    *)
      if ! ks_describe "$need"; then
        echo "deps: nothing is known as $need" >&2
        exit 2
      fi
      keys+=("$need")
      ;;
    esac
  done
  # The search for the libraries needs the tools that build them.
  for need in "${keys[@]}"; do
    case $need in
    zlib | libssl | threads | sqlite | gtest | benchmark | python | pybind11)
      keys=(cmake make cxx "${keys[@]}")
      break
      ;;
    esac
  done
  # Each once, in order.
  local unique=() key
  for need in "${keys[@]}"; do
    for key in "${unique[@]}"; do
      [ "$key" != "$need" ] || continue 2
    done
    unique+=("$need")
  done
  keys=("${unique[@]}")
  # Two installs at most: the first may bring the tools that the search for
  # the libraries needs, the second what that search then finds missing. A
  # package installed that did not help (a version too old) is not tried
  # again.
  local installed=" " entry
  for round in 1 2 3; do
    ks_missing=()
    ks_look "${keys[@]}"
    [ "${#ks_missing[@]}" -ne 0 ] || return 0
    for entry in "${ks_missing[@]}"; do
      ks_describe "${entry%%|*}"
      case $installed in
      *" $ks_package "*) ks_fail "still, after installing $ks_package" ;;
      esac
    done
    [ "$round" -ne 3 ] || ks_fail "still, after installing"
    reason=$(ks_no_install_reason)
    [ -z "$reason" ] || ks_fail "$reason"
    ks_install || ks_fail "apt-get failed"
    for entry in "${ks_missing[@]}"; do
      ks_describe "${entry%%|*}"
      installed+="$ks_package "
    done
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  if [ "$#" -eq 0 ]; then
    set -- build tests
  fi
  ks_need "$@"
  echo "deps: everything is there"
fi
