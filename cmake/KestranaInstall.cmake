# Installing the kit: headers in include/kestrana/, libraries in lib/, the
# CMake package Kestrana and the pkg-config file kestrana.pc that describe
# them, the README, HACKING.md and the manuals of docs/. The programs and
# their manual pages are installed by their own folders.
include(CMakePackageConfigHelpers)

get_property(kestrana_libraries GLOBAL PROPERTY KESTRANA_LIBRARIES)
get_property(kestrana_public_headers GLOBAL PROPERTY KESTRANA_PUBLIC_HEADERS)

install(TARGETS ${kestrana_libraries} EXPORT KestranaTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${kestrana_public_headers} ${KESTRANA_GENERATED_HEADERS}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrana)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/HACKING.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB kestrana_manuals CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${kestrana_manuals} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The outside libraries the kit links, in the order a static link needs
# them, found from the libraries' own link lines so that one added there
# (libssl for a TLS transport) is described here without another edit.
# Each entry: the imported target, the package that provides it, its
# component, for pkg-config either its module or the linker flag, and the
# oldest version the kit needs (cmake/KestranaRequirements.cmake).
set(kestrana_known_dependencies
  "OpenSSL::SSL|OpenSSL|SSL|libssl||${KESTRANA_MIN_OPENSSL}"
  "OpenSSL::Crypto|OpenSSL|Crypto|libcrypto||${KESTRANA_MIN_OPENSSL}"
  "ZLIB::ZLIB|ZLIB||zlib||${KESTRANA_MIN_ZLIB}"
  "Threads::Threads|Threads|||-pthread|")
set(kestrana_linked "")
foreach(lib ${kestrana_libraries})
  get_target_property(linked ${lib} LINK_LIBRARIES)
  if(linked)
    list(APPEND kestrana_linked ${linked})
  endif()
endforeach()
set(KESTRANA_FIND_DEPENDENCIES "")
set(kestrana_openssl_components "")
set(kestrana_pc_modules "")
set(kestrana_pc_flags "")
set(kestrana_described "")
foreach(entry ${kestrana_known_dependencies})
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 imported)
  list(GET fields 1 package)
  list(GET fields 2 component)
  list(GET fields 3 module)
  list(GET fields 4 flag)
  list(GET fields 5 min)
  list(APPEND kestrana_described ${imported})
  if(NOT imported IN_LIST kestrana_linked)
    continue()
  endif()
  if(module AND min)
    list(APPEND kestrana_pc_modules "${module} >= ${min}")
  elseif(module)
    list(APPEND kestrana_pc_modules ${module})
  else()
    list(APPEND kestrana_pc_flags ${flag})
  endif()
  if(package STREQUAL "OpenSSL")
    list(APPEND kestrana_openssl_components ${component})
  else()
    string(APPEND KESTRANA_FIND_DEPENDENCIES "find_dependency(${package} ${min})\n")
  endif()
endforeach()
if(kestrana_openssl_components)
  string(REPLACE ";" " " components "${kestrana_openssl_components}")
  string(APPEND KESTRANA_FIND_DEPENDENCIES
         "find_dependency(OpenSSL ${KESTRANA_MIN_OPENSSL} COMPONENTS ${components})\n")
endif()
foreach(lib ${kestrana_linked})
  if(lib MATCHES "::" AND NOT lib MATCHES "^Kestrana::" AND NOT lib IN_LIST kestrana_described)
    message(WARNING "The kit links ${lib}, which its CMake package and kestrana.pc do not "
                    "describe: a program linking the installed static libraries will lack it. "
                    "Add it to the dependencies in cmake/KestranaInstall.cmake.")
  endif()
endforeach()

# The package's components are the libraries' names.
set(KESTRANA_COMPONENTS "")
foreach(lib ${kestrana_libraries})
  string(REGEX REPLACE "^kestrana_" "" component ${lib})
  string(APPEND KESTRANA_COMPONENTS " ${component}")
endforeach()
string(STRIP "${KESTRANA_COMPONENTS}" KESTRANA_COMPONENTS)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrana)
install(EXPORT KestranaTargets NAMESPACE Kestrana:: DESTINATION ${config_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KestranaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestranaConfig.cmake INSTALL_DESTINATION ${config_dir})
# Until 1.0 a new minor version may break compatibility, as the SONAME's
# major number 0 allows; a 0.1 program needs 0.1.x.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(kestrana_compatibility SameMinorVersion)
else()
  set(kestrana_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestranaConfigVersion.cmake
  COMPATIBILITY ${kestrana_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/KestranaConfig.cmake
              ${PROJECT_BINARY_DIR}/KestranaConfigVersion.cmake
        DESTINATION ${config_dir})

# pkg-config: the kit's libraries from the top layer down. A shared library
# brings its own dependencies, so they are private (listed by --static); a
# static archive cannot, so for it they are required outright.
string(REPLACE ";" " " kestrana_pc_modules "${kestrana_pc_modules}")
string(REPLACE ";" " " kestrana_pc_flags "${kestrana_pc_flags}")
if(BUILD_SHARED_LIBS)
  set(KESTRANA_PC_REQUIRES "")
  set(KESTRANA_PC_REQUIRES_PRIVATE "${kestrana_pc_modules}")
  set(KESTRANA_PC_LIBS_PRIVATE "${kestrana_pc_flags}")
  set(kestrana_pc_public_flags "")
else()
  set(KESTRANA_PC_REQUIRES "${kestrana_pc_modules}")
  set(KESTRANA_PC_REQUIRES_PRIVATE "")
  set(KESTRANA_PC_LIBS_PRIVATE "")
  set(kestrana_pc_public_flags "${kestrana_pc_flags}")
endif()
set(KESTRANA_PC_LIBS "")
set(top_down ${kestrana_libraries})
list(REVERSE top_down)
foreach(lib ${top_down})
  string(APPEND KESTRANA_PC_LIBS " -l${lib}")
endforeach()
if(kestrana_pc_public_flags)
  string(APPEND KESTRANA_PC_LIBS " ${kestrana_pc_public_flags}")
endif()
# The paths are relative to the file's own place, so that the file stays
# right under any --prefix given to `cmake --install`.
file(RELATIVE_PATH pc_to_prefix /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
set(KESTRANA_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(KESTRANA_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(KESTRANA_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrana.pc.in ${PROJECT_BINARY_DIR}/kestrana.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrana.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
