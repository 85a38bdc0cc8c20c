file(REMOVE_RECURSE
  "CMakeFiles/control_tests.dir/control/control_pty_test.cpp.o"
  "CMakeFiles/control_tests.dir/control/control_pty_test.cpp.o.d"
  "CMakeFiles/control_tests.dir/control/talvex_ctrl_test.cpp.o"
  "CMakeFiles/control_tests.dir/control/talvex_ctrl_test.cpp.o.d"
  "control_tests"
  "control_tests.pdb"
  "control_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/control_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
