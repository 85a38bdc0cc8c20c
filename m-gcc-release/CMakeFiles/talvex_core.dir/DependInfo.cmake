
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/wt-build/control/control_engines.cpp" "CMakeFiles/talvex_core.dir/control/control_engines.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/control/control_engines.cpp.o.d"
  "/work/wt-build/control/control_port.cpp" "CMakeFiles/talvex_core.dir/control/control_port.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/control/control_port.cpp.o.d"
  "/work/wt-build/control/talvex_ctrl.cpp" "CMakeFiles/talvex_core.dir/control/talvex_ctrl.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/control/talvex_ctrl.cpp.o.d"
  "/work/wt-build/kermit/kermit_engines.cpp" "CMakeFiles/talvex_core.dir/kermit/kermit_engines.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/kermit/kermit_engines.cpp.o.d"
  "/work/wt-build/platform/clock.cpp" "CMakeFiles/talvex_core.dir/platform/clock.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/platform/clock.cpp.o.d"
  "/work/wt-build/platform/file.cpp" "CMakeFiles/talvex_core.dir/platform/file.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/platform/file.cpp.o.d"
  "/work/wt-build/platform/linux_termios2.cpp" "CMakeFiles/talvex_core.dir/platform/linux_termios2.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/platform/linux_termios2.cpp.o.d"
  "/work/wt-build/platform/message_loop.cpp" "CMakeFiles/talvex_core.dir/platform/message_loop.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/platform/message_loop.cpp.o.d"
  "/work/wt-build/platform/null_modem.cpp" "CMakeFiles/talvex_core.dir/platform/null_modem.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/platform/null_modem.cpp.o.d"
  "/work/wt-build/platform/posix_serial.cpp" "CMakeFiles/talvex_core.dir/platform/posix_serial.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/platform/posix_serial.cpp.o.d"
  "/work/wt-build/platform/property_bag.cpp" "CMakeFiles/talvex_core.dir/platform/property_bag.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/platform/property_bag.cpp.o.d"
  "/work/wt-build/transfer/block_checks.cpp" "CMakeFiles/talvex_core.dir/transfer/block_checks.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/transfer/block_checks.cpp.o.d"
  "/work/wt-build/transfer/comm_calls.cpp" "CMakeFiles/talvex_core.dir/transfer/comm_calls.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/transfer/comm_calls.cpp.o.d"
  "/work/wt-build/transfer/transfer_control.cpp" "CMakeFiles/talvex_core.dir/transfer/transfer_control.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/transfer/transfer_control.cpp.o.d"
  "/work/wt-build/xymodem/xymodem.cpp" "CMakeFiles/talvex_core.dir/xymodem/xymodem.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/xymodem/xymodem.cpp.o.d"
  "/work/wt-build/xymodem/xymodem_receive.cpp" "CMakeFiles/talvex_core.dir/xymodem/xymodem_receive.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/xymodem/xymodem_receive.cpp.o.d"
  "/work/wt-build/xymodem/xymodem_send.cpp" "CMakeFiles/talvex_core.dir/xymodem/xymodem_send.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/xymodem/xymodem_send.cpp.o.d"
  "/work/wt-build/zmodem/zmodem.cpp" "CMakeFiles/talvex_core.dir/zmodem/zmodem.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/zmodem/zmodem.cpp.o.d"
  "/work/wt-build/zmodem/zmodem_engines.cpp" "CMakeFiles/talvex_core.dir/zmodem/zmodem_engines.cpp.o" "gcc" "CMakeFiles/talvex_core.dir/zmodem/zmodem_engines.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
