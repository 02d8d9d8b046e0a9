# Where the kit's programs and libraries look for shared libraries
# (RUNPATH), in the build tree and installed.
#
# An empty or relative entry would make the loader look in the working
# directory, where anyone may have left a libz.so.1. CMake's own way of
# giving an installed file another path than the build tree's patches the
# path in place, and so pads the build tree's with empty entries to make
# room for it. Here each tree gets exactly its own entries:
#
# - static archives (the default): the programs use no library of the kit's,
#   so nothing carries a path at all, built or installed;
# - shared libraries: the build tree finds its libraries relative to each
#   file ($ORIGIN/...), the installed files in the prefix's library folder
#   relative to themselves ($ORIGIN/../lib), wherever the prefix is moved;
#   the installed files are relinked for it rather than patched.
#
# cmake/check-runpath checks a tree or an install for such entries; the
# test RunpathHasNoWorkingDirectory runs it over the build tree, and CI over
# the installs.
if(NOT BUILD_SHARED_LIBS)
  set(CMAKE_BUILD_WITH_INSTALL_RPATH ON)
  return()
endif()

set(CMAKE_INSTALL_RPATH $ORIGIN/../${CMAKE_INSTALL_LIBDIR})
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
if(NOT CMAKE_GENERATOR MATCHES "Makefiles")
  # Only the Makefile generators relink for an install.
  message(WARNING "${CMAKE_GENERATOR} cannot relink for the install: the shared build tree's "
                  "files get CMake's padded library paths, whose empty entries mean the "
                  "working directory. Use a Makefile generator for a shared build.")
  return()
endif()
set(CMAKE_NO_BUILTIN_CHRPATH ON)

# The relinked copies are made by the build's "preinstall" step, which
# `cmake --build B --target install` runs but `cmake --install B` does not:
# the install makes them itself, before any rule installs one, so that both
# forms install what was built last.
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${PROJECT_BINARY_DIR}\"
                          --target preinstall
                  RESULT_VARIABLE kestrana_relinked OUTPUT_VARIABLE kestrana_relink_log
                  ERROR_VARIABLE kestrana_relink_log)
  if(NOT kestrana_relinked EQUAL 0)
    message(FATAL_ERROR \"relinking the files to install failed:\\n\${kestrana_relink_log}\")
  endif()
")
