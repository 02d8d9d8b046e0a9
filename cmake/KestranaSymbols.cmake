# cmake -DOUTPUT=FILE -DHEADERS="h1;h2;..." -P KestranaSymbols.cmake
#
# Writes the linker version script of the kit's shared libraries: what the
# public headers declare at file scope (classes and structs, with their
# members, virtual tables and type information; functions; variables) is
# exported, everything else is local. It is made from the headers at each
# build, so that a class added to a public header is exported without
# another edit, and one kept out of them (a source file's own helper class,
# a template the library instantiates for itself) never is.
#
# What it recognises, in the headers' own style: a class or struct defined
# at the start of a line (`class Name`, `struct Name : Base`), a function
# declared at the start of a line with its name and its '(' on that line,
# and `extern` variables. Inline functions and templates are left out:
# every program that includes them has its own copy.
set(classes "")
set(functions "")
set(variables "")
foreach(header ${HEADERS})
  file(STRINGS ${header} lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^(class|struct) +([A-Za-z_][A-Za-z0-9_]*)[^;]*$")
      list(APPEND classes ${CMAKE_MATCH_2})
    elseif(line MATCHES "^extern [^(]*[ *&]([A-Za-z_][A-Za-z0-9_]*) *(\\[[^]]*\\])? *;")
      list(APPEND variables ${CMAKE_MATCH_1})
    elseif(line MATCHES "^(inline|template|typedef|using|enum|static|#|//)")
      # Nothing a library defines for others: inline code and templates
      # live in every program that includes them.
    elseif(line MATCHES "^[A-Za-z_][^(=]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\\(")
      list(APPEND functions ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
foreach(kind classes functions variables)
  if(${kind})
    list(REMOVE_DUPLICATES ${kind})
    list(SORT ${kind})
  endif()
endforeach()

set(text "/* Made by the build from the kit's public headers. */\n")
string(APPEND text "KESTRANA_0 {\n  global:\n    extern \"C++\" {\n")
foreach(name ${classes})
  string(APPEND text "      ${name}::*;\n")
  foreach(prefix "vtable for" "VTT for" "typeinfo for" "typeinfo name for")
    string(APPEND text "      \"${prefix} ${name}\";\n")
  endforeach()
  foreach(prefix "non-virtual?thunk?to" "virtual?thunk?to")
    string(APPEND text "      ${prefix}?${name}::*;\n")
  endforeach()
endforeach()
foreach(name ${functions})
  string(APPEND text "      ${name}?*;\n")
endforeach()
foreach(name ${variables})
  string(APPEND text "      \"${name}\";\n")
endforeach()
string(APPEND text "    };\n  local: *;\n};\n")

# Rewritten only when it changes, so that an edit to a header that declares
# nothing new does not relink every library.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
