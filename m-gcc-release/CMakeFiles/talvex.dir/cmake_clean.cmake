file(REMOVE_RECURSE
  "CMakeFiles/talvex.dir/cli/console.cpp.o"
  "CMakeFiles/talvex.dir/cli/console.cpp.o.d"
  "CMakeFiles/talvex.dir/cli/file_plan.cpp.o"
  "CMakeFiles/talvex.dir/cli/file_plan.cpp.o.d"
  "CMakeFiles/talvex.dir/cli/loopback.cpp.o"
  "CMakeFiles/talvex.dir/cli/loopback.cpp.o.d"
  "CMakeFiles/talvex.dir/cli/main.cpp.o"
  "CMakeFiles/talvex.dir/cli/main.cpp.o.d"
  "CMakeFiles/talvex.dir/cli/options.cpp.o"
  "CMakeFiles/talvex.dir/cli/options.cpp.o.d"
  "CMakeFiles/talvex.dir/cli/port_transfer.cpp.o"
  "CMakeFiles/talvex.dir/cli/port_transfer.cpp.o.d"
  "CMakeFiles/talvex.dir/cli/sample_set.cpp.o"
  "CMakeFiles/talvex.dir/cli/sample_set.cpp.o.d"
  "CMakeFiles/talvex.dir/cli/settings.cpp.o"
  "CMakeFiles/talvex.dir/cli/settings.cpp.o.d"
  "CMakeFiles/talvex.dir/cli/stop_signal.cpp.o"
  "CMakeFiles/talvex.dir/cli/stop_signal.cpp.o.d"
  "CMakeFiles/talvex.dir/cli/transfer_view.cpp.o"
  "CMakeFiles/talvex.dir/cli/transfer_view.cpp.o.d"
  "talvex"
  "talvex.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/talvex.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
