#----------------------------------------------------------------
# Generated CMake target import file for configuration "Release".
#----------------------------------------------------------------

# Commands may need to know the format version.
set(CMAKE_IMPORT_FILE_VERSION 1)

# Import target "talvex::core" for configuration "Release"
set_property(TARGET talvex::core APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(talvex::core PROPERTIES
  IMPORTED_LINK_INTERFACE_LANGUAGES_RELEASE "CXX"
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libtalvex.a"
  )

list(APPEND _cmake_import_check_targets talvex::core )
list(APPEND _cmake_import_check_files_for_talvex::core "${_IMPORT_PREFIX}/lib/libtalvex.a" )

# Commands beyond this point should not need to know the version.
set(CMAKE_IMPORT_FILE_VERSION)
