# kestrana_library(NAME [DEPENDS lib...]): the library of one subsystem
# folder, made of the sources beside the calling CMakeLists.txt. The target
# is kestrana_NAME, with the alias Kestrana::NAME; `DEPENDS` are the
# libraries below it, whose headers and link requirements it passes on.
function(kestrana_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS")
  set(target kestrana_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_library(${target} STATIC ${sources})
  add_library(Kestrana::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
  target_link_libraries(${target} PUBLIC ${arg_DEPENDS})
endfunction()
