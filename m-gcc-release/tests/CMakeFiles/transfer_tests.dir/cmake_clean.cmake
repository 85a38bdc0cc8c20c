file(REMOVE_RECURSE
  "CMakeFiles/transfer_tests.dir/transfer/block_checks_test.cpp.o"
  "CMakeFiles/transfer_tests.dir/transfer/block_checks_test.cpp.o.d"
  "CMakeFiles/transfer_tests.dir/transfer/block_io_test.cpp.o"
  "CMakeFiles/transfer_tests.dir/transfer/block_io_test.cpp.o.d"
  "CMakeFiles/transfer_tests.dir/transfer/transfer_control_test.cpp.o"
  "CMakeFiles/transfer_tests.dir/transfer/transfer_control_test.cpp.o.d"
  "transfer_tests"
  "transfer_tests.pdb"
  "transfer_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/transfer_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
