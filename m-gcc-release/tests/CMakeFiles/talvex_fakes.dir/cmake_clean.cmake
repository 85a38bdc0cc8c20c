file(REMOVE_RECURSE
  "CMakeFiles/talvex_fakes.dir/fakes/loopback.cpp.o"
  "CMakeFiles/talvex_fakes.dir/fakes/loopback.cpp.o.d"
  "CMakeFiles/talvex_fakes.dir/fakes/peer_process.cpp.o"
  "CMakeFiles/talvex_fakes.dir/fakes/peer_process.cpp.o.d"
  "CMakeFiles/talvex_fakes.dir/fakes/pty_pair.cpp.o"
  "CMakeFiles/talvex_fakes.dir/fakes/pty_pair.cpp.o.d"
  "CMakeFiles/talvex_fakes.dir/fakes/scripted_port.cpp.o"
  "CMakeFiles/talvex_fakes.dir/fakes/scripted_port.cpp.o.d"
  "libtalvex_fakes.a"
  "libtalvex_fakes.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/talvex_fakes.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
