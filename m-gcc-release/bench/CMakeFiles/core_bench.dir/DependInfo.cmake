
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-build/bench/core_bench.cpp" "bench/CMakeFiles/core_bench.dir/core_bench.cpp.o" "gcc" "bench/CMakeFiles/core_bench.dir/core_bench.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-build/m-gcc-release/CMakeFiles/talvex_core.dir/DependInfo.cmake"
  "/work/wt-build/m-gcc-release/tests/CMakeFiles/talvex_fakes.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
