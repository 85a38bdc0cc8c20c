file(REMOVE_RECURSE
  "CMakeFiles/talvex_drain_shim.dir/shim/drain_shim.cpp.o"
  "CMakeFiles/talvex_drain_shim.dir/shim/drain_shim.cpp.o.d"
  "talvex_drain_shim.pdb"
  "talvex_drain_shim.so"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/talvex_drain_shim.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
