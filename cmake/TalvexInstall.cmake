# Install rules: the command, the static library with its public headers,
# the shared C library with <talvex/talvex_c.h>, the CMake package
# (talvex::core, talvex::c), talvex.pc, talvex-c.pc and the talvex(1) man page.
include(CMakePackageConfigHelpers)

# The public headers are the umbrella header and every header it reaches
# through quoted includes, installed under include/talvex/ at the same
# relative paths so that their includes of each other still resolve.
function(talvex_quoted_includes file out_var)
  # Editing a public header's includes changes what is installed.
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  set(pattern "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
  file(STRINGS "${file}" lines REGEX "${pattern}")
  set(headers "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${pattern}" unused "${line}")
    list(APPEND headers "${CMAKE_MATCH_1}")
  endforeach()
  set(${out_var} "${headers}" PARENT_SCOPE)
endfunction()

function(talvex_public_headers out_var)
  set(found "")
  talvex_quoted_includes("${PROJECT_SOURCE_DIR}/include/talvex/talvex.h" pending)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found)
      continue()
    endif()
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${header}")
      message(FATAL_ERROR "public header ${header} is included but not found in the source tree")
    endif()
    list(APPEND found "${header}")
    talvex_quoted_includes("${PROJECT_SOURCE_DIR}/${header}" included)
    list(APPEND pending ${included})
  endwhile()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()

talvex_public_headers(TALVEX_PUBLIC_HEADERS)
install(FILES "${PROJECT_SOURCE_DIR}/include/talvex/talvex.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/talvex" COMPONENT Development)
foreach(header IN LISTS TALVEX_PUBLIC_HEADERS)
  get_filename_component(subdir "${header}" DIRECTORY)
  install(FILES "${PROJECT_SOURCE_DIR}/${header}"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/talvex/${subdir}" COMPONENT Development)
endforeach()

install(TARGETS talvex_core EXPORT TalvexTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
install(FILES "${PROJECT_SOURCE_DIR}/include/talvex/talvex_c.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/talvex" COMPONENT Development)
install(TARGETS talvex_c EXPORT TalvexTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime NAMELINK_COMPONENT Development)
if(TARGET talvex)
  install(TARGETS talvex RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime)
endif()
configure_file("${PROJECT_SOURCE_DIR}/doc/talvex.1.in" "${PROJECT_BINARY_DIR}/talvex.1" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/talvex.1"
  DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT Runtime)

set(TALVEX_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Talvex")
install(EXPORT TalvexTargets NAMESPACE talvex:: DESTINATION "${TALVEX_CMAKE_DIR}" COMPONENT Development)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/TalvexConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/TalvexConfig.cmake" INSTALL_DESTINATION "${TALVEX_CMAKE_DIR}")
# Before 1.0 a minor release may change the API.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/TalvexConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/TalvexConfig.cmake"
  "${PROJECT_BINARY_DIR}/TalvexConfigVersion.cmake"
  "${PROJECT_SOURCE_DIR}/cmake/TalvexLibutil.cmake"
  DESTINATION "${TALVEX_CMAKE_DIR}" COMPONENT Development)

# talvex.pc names the prefix the files are installed under, which
# `cmake --install --prefix P` only decides at install time; so the prefix is
# filled in then, and everything else now. A packager's DESTDIR stays out.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TALVEX_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TALVEX_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(TALVEX_PC_PREFIX "@TALVEX_PC_PREFIX@")
foreach(pc talvex talvex-c)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in" "${PROJECT_BINARY_DIR}/${pc}.pc.in" @ONLY)
  install(CODE "
    set(TALVEX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/${pc}.pc\" @ONLY)
  " COMPONENT Development)
  install(FILES "${PROJECT_BINARY_DIR}/${pc}.pc"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT Development)
endforeach()
