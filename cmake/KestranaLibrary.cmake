# kestrana_library(NAME [DEPENDS lib...] [PRIVATE_HEADERS header...])
#
# The library of one subsystem folder, made of the sources beside the calling
# CMakeLists.txt. The target is kestrana_NAME, with the alias Kestrana::NAME
# (the name it is also exported and installed under).
#
# `DEPENDS` are the libraries it is built on. The kit's own (Kestrana::...)
# are public: their headers and link requirements pass on to whoever links
# this one. Outside libraries (zlib, libcrypto, ...) are private: no public
# header includes theirs, so a shared library keeps them to itself, and a
# static one hands them on for linking only.
#
# Headers: every header of the folder is public except `PRIVATE_HEADERS`.
# Public headers appear in the build tree's include/kestrana/ (as links to the
# sources, so they are never stale) and are installed in include/kestrana/;
# whoever links the library gets only the folder above kestrana/ and writes
# <kestrana/NAME.h>. The kit's own sources name headers bare, so they see
# their own folder and those of the libraries they depend on, which keeps a
# lower layer from including a higher one.
function(kestrana_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS;PRIVATE_HEADERS")
  set(target kestrana_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  # Static or shared as BUILD_SHARED_LIBS says.
  add_library(${target} ${sources})
  add_library(Kestrana::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    # A static archive may still end up inside a shared library or a plugin.
    POSITION_INDEPENDENT_CODE ON
    # Only what the public headers mark KESTRANA_API (export.h) leaves a
    # shared library, so that templates it instantiates and its internal
    # helpers cannot clash with a program's own; inline code is compiled
    # into every program that uses it and is not exported either.
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  # The kit's sources need C++17, and so, through its headers, do the
  # programs built on it, whatever standard their project chose.
  target_compile_features(${target} PUBLIC cxx_std_17)

  set(header_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(dep ${arg_DEPENDS})
    if(dep MATCHES "^Kestrana::")
      target_link_libraries(${target} PUBLIC ${dep})
      get_target_property(dep_target ${dep} ALIASED_TARGET)
      get_target_property(dep_dirs ${dep_target} KESTRANA_HEADER_DIRS)
      list(APPEND header_dirs ${dep_dirs})
    else()
      target_link_libraries(${target} PRIVATE ${dep})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES header_dirs)
  set_property(TARGET ${target} PROPERTY KESTRANA_HEADER_DIRS ${header_dirs})
  target_include_directories(${target}
    PRIVATE ${header_dirs} ${KESTRANA_GENERATED_DIR}
    PUBLIC $<BUILD_INTERFACE:${KESTRANA_BUILD_INCLUDE_DIR}>
           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

  if(BUILD_SHARED_LIBS)
    set(std_local ${PROJECT_SOURCE_DIR}/cmake/stdlib-local.map)
    target_link_options(${target} PRIVATE "LINKER:--version-script=${std_local}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${std_local})
  endif()

  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(header ${headers})
    get_filename_component(header_name ${header} NAME)
    if(NOT header_name IN_LIST arg_PRIVATE_HEADERS)
      file(CREATE_LINK ${header} ${KESTRANA_BUILD_INCLUDE_DIR}/kestrana/${header_name} SYMBOLIC)
      set_property(GLOBAL APPEND PROPERTY KESTRANA_PUBLIC_HEADERS ${header})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KESTRANA_LIBRARIES ${target})
endfunction()
