
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-build/tests/fakes/loopback.cpp" "tests/CMakeFiles/talvex_fakes.dir/fakes/loopback.cpp.o" "gcc" "tests/CMakeFiles/talvex_fakes.dir/fakes/loopback.cpp.o.d"
  "/work/wt-build/tests/fakes/peer_process.cpp" "tests/CMakeFiles/talvex_fakes.dir/fakes/peer_process.cpp.o" "gcc" "tests/CMakeFiles/talvex_fakes.dir/fakes/peer_process.cpp.o.d"
  "/work/wt-build/tests/fakes/pty_pair.cpp" "tests/CMakeFiles/talvex_fakes.dir/fakes/pty_pair.cpp.o" "gcc" "tests/CMakeFiles/talvex_fakes.dir/fakes/pty_pair.cpp.o.d"
  "/work/wt-build/tests/fakes/scripted_port.cpp" "tests/CMakeFiles/talvex_fakes.dir/fakes/scripted_port.cpp.o" "gcc" "tests/CMakeFiles/talvex_fakes.dir/fakes/scripted_port.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-build/m-gcc-release/CMakeFiles/talvex_core.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
