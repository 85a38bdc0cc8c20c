# CMake generated Testfile for 
# Source directory: /work/wt-build/tests
# Build directory: /work/wt-build/m-gcc-release/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-build/m-gcc-release/tests/platform_tests[1]_include.cmake")
include("/work/wt-build/m-gcc-release/tests/transfer_tests[1]_include.cmake")
include("/work/wt-build/m-gcc-release/tests/control_tests[1]_include.cmake")
include("/work/wt-build/m-gcc-release/tests/xymodem_tests[1]_include.cmake")
include("/work/wt-build/m-gcc-release/tests/cli_tests[1]_include.cmake")
