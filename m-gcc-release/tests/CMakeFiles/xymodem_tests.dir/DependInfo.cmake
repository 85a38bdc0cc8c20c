
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-build/tests/xymodem/xymodem_file_errors_test.cpp" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_file_errors_test.cpp.o" "gcc" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_file_errors_test.cpp.o.d"
  "/work/wt-build/tests/xymodem/xymodem_interop_test.cpp" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_interop_test.cpp.o" "gcc" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_interop_test.cpp.o.d"
  "/work/wt-build/tests/xymodem/xymodem_loopback_test.cpp" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_loopback_test.cpp.o" "gcc" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_loopback_test.cpp.o.d"
  "/work/wt-build/tests/xymodem/xymodem_receive_test.cpp" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_receive_test.cpp.o" "gcc" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_receive_test.cpp.o.d"
  "/work/wt-build/tests/xymodem/xymodem_routines_test.cpp" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_routines_test.cpp.o" "gcc" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_routines_test.cpp.o.d"
  "/work/wt-build/tests/xymodem/xymodem_send_test.cpp" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_send_test.cpp.o" "gcc" "tests/CMakeFiles/xymodem_tests.dir/xymodem/xymodem_send_test.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/wt-build/m-gcc-release/tests/CMakeFiles/talvex_fakes.dir/DependInfo.cmake"
  "/work/wt-build/m-gcc-release/CMakeFiles/talvex_core.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
