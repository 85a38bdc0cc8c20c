# CMake generated Testfile for 
# Source directory: /work/wt-build/bench
# Build directory: /work/wt-build/m-gcc-release/bench
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
