
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-build/cli/console.cpp" "CMakeFiles/talvex.dir/cli/console.cpp.o" "gcc" "CMakeFiles/talvex.dir/cli/console.cpp.o.d"
  "/work/wt-build/cli/file_plan.cpp" "CMakeFiles/talvex.dir/cli/file_plan.cpp.o" "gcc" "CMakeFiles/talvex.dir/cli/file_plan.cpp.o.d"
  "/work/wt-build/cli/loopback.cpp" "CMakeFiles/talvex.dir/cli/loopback.cpp.o" "gcc" "CMakeFiles/talvex.dir/cli/loopback.cpp.o.d"
  "/work/wt-build/cli/main.cpp" "CMakeFiles/talvex.dir/cli/main.cpp.o" "gcc" "CMakeFiles/talvex.dir/cli/main.cpp.o.d"
  "/work/wt-build/cli/options.cpp" "CMakeFiles/talvex.dir/cli/options.cpp.o" "gcc" "CMakeFiles/talvex.dir/cli/options.cpp.o.d"
  "/work/wt-build/cli/port_transfer.cpp" "CMakeFiles/talvex.dir/cli/port_transfer.cpp.o" "gcc" "CMakeFiles/talvex.dir/cli/port_transfer.cpp.o.d"
  "/work/wt-build/cli/sample_set.cpp" "CMakeFiles/talvex.dir/cli/sample_set.cpp.o" "gcc" "CMakeFiles/talvex.dir/cli/sample_set.cpp.o.d"
  "/work/wt-build/cli/settings.cpp" "CMakeFiles/talvex.dir/cli/settings.cpp.o" "gcc" "CMakeFiles/talvex.dir/cli/settings.cpp.o.d"
  "/work/wt-build/cli/stop_signal.cpp" "CMakeFiles/talvex.dir/cli/stop_signal.cpp.o" "gcc" "CMakeFiles/talvex.dir/cli/stop_signal.cpp.o.d"
  "/work/wt-build/cli/transfer_view.cpp" "CMakeFiles/talvex.dir/cli/transfer_view.cpp.o" "gcc" "CMakeFiles/talvex.dir/cli/transfer_view.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-build/m-gcc-release/CMakeFiles/talvex_core.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
