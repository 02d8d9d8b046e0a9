# What the kit needs from outside, and the oldest version of each, in one
# place: the top-level CMakeLists.txt finds them here, and scripts/deps.sh
# asks the same questions before a build through cmake/probe/, so that it
# installs, or names, exactly what this configure would miss.
#
# The oldest versions, each with the reason it is the oldest.
set(KESTRANA_MIN_GCC 9)          # the first whose C++17 is no longer experimental
set(KESTRANA_MIN_CLANG 10)       # older ones untested; the fuzz targets use 14
set(KESTRANA_MIN_OPENSSL 3.0)    # SSL_OP_IGNORE_UNEXPECTED_EOF, ERR_SYSTEM_ERROR
set(KESTRANA_MIN_ZLIB 1.2.11)    # the inflate faults of 2016 fixed: a peer's stream is inflated
set(KESTRANA_MIN_SQLITE 3.7.14)  # sqlite3_close_v2 (zqd's database, in write-ahead-log mode)
set(KESTRANA_MIN_PYTHON 3.8)     # the Python module (python/), built when both are there
set(KESTRANA_MIN_PYBIND11 2.6)

# kestrana_require(KEY PACKAGE [find_package arguments...])
#
# Finds PACKAGE as find_package does with those arguments. In a build it is
# REQUIRED: a missing or too old package stops the configure, naming it and
# the version found. In the probe of scripts/deps.sh (KESTRANA_PROBE names
# the file of its answers) it only writes "KEY|what was found" for one that
# is missing or too old.
macro(kestrana_require key package)
  if(KESTRANA_PROBE)
    find_package(${package} ${ARGN} QUIET)
    if(NOT ${package}_FOUND)
      string(TOUPPER ${package} _kestrana_upper)
      set(_kestrana_found "")
      foreach(_kestrana_var ${package}_VERSION ${_kestrana_upper}_VERSION
                            ${_kestrana_upper}_VERSION_STRING)
        if(NOT _kestrana_found AND ${_kestrana_var})
          set(_kestrana_found "found ${${_kestrana_var}}")
        endif()
      endforeach()
      file(APPEND ${KESTRANA_PROBE} "${key}|${_kestrana_found}\n")
    endif()
  else()
    find_package(${package} ${ARGN} REQUIRED)
  endif()
endmacro()

# Sets `out` to why the C++ compiler is too old, or to nothing. Compilers
# other than GCC and Clang are not judged.
function(kestrana_compiler_too_old out)
  set(version ${CMAKE_CXX_COMPILER_VERSION})
  set(why "")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND version VERSION_LESS KESTRANA_MIN_GCC)
    set(why "GCC ${version} is too old: the kit needs GCC ${KESTRANA_MIN_GCC} or later")
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND version VERSION_LESS KESTRANA_MIN_CLANG)
    set(why "Clang ${version} is too old: the kit needs Clang ${KESTRANA_MIN_CLANG} or later")
  endif()
  if(why)
    set(why "${why} (${CMAKE_CXX_COMPILER})")
  endif()
  set(${out} "${why}" PARENT_SCOPE)
endfunction()

# Everything a configure with these options needs: the libraries' own
# dependencies always, SQLite for zqd, GoogleTest for the tests. The keys
# are those of scripts/deps.sh.
macro(kestrana_find_requirements)
  kestrana_compiler_too_old(_kestrana_old)
  if(_kestrana_old AND KESTRANA_PROBE)
    file(APPEND ${KESTRANA_PROBE} "cxx|${_kestrana_old}\n")
  elseif(_kestrana_old)
    message(FATAL_ERROR "${_kestrana_old}")
  endif()
  kestrana_require(zlib ZLIB ${KESTRANA_MIN_ZLIB})
  kestrana_require(libssl OpenSSL ${KESTRANA_MIN_OPENSSL} COMPONENTS Crypto SSL)
  kestrana_require(threads Threads)
  if(KESTRANA_BUILD_PROGRAMS OR KESTRANA_BUILD_TESTS)
    kestrana_require(sqlite SQLite3 ${KESTRANA_MIN_SQLITE})
  endif()
  if(KESTRANA_BUILD_TESTS)
    kestrana_require(gtest GTest)
  endif()
endmacro()
