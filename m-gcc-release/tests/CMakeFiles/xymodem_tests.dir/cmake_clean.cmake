file(REMOVE_RECURSE
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_file_errors_test.cpp.o"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_file_errors_test.cpp.o.d"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_interop_test.cpp.o"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_interop_test.cpp.o.d"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_loopback_test.cpp.o"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_loopback_test.cpp.o.d"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_receive_test.cpp.o"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_receive_test.cpp.o.d"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_routines_test.cpp.o"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_routines_test.cpp.o.d"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_send_test.cpp.o"
  "CMakeFiles/xymodem_tests.dir/xymodem/xymodem_send_test.cpp.o.d"
  "xymodem_tests"
  "xymodem_tests.pdb"
  "xymodem_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/xymodem_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
