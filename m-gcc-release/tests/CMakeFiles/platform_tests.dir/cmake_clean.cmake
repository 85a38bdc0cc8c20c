file(REMOVE_RECURSE
  "CMakeFiles/platform_tests.dir/platform/file_test.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/file_test.cpp.o.d"
  "CMakeFiles/platform_tests.dir/platform/message_loop_test.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/message_loop_test.cpp.o.d"
  "CMakeFiles/platform_tests.dir/platform/null_modem_test.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/null_modem_test.cpp.o.d"
  "CMakeFiles/platform_tests.dir/platform/posix_serial_test.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/posix_serial_test.cpp.o.d"
  "CMakeFiles/platform_tests.dir/platform/property_bag_test.cpp.o"
  "CMakeFiles/platform_tests.dir/platform/property_bag_test.cpp.o.d"
  "platform_tests"
  "platform_tests.pdb"
  "platform_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/platform_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
