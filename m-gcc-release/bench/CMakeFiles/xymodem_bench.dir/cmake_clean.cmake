file(REMOVE_RECURSE
  "CMakeFiles/xymodem_bench.dir/xymodem_bench.cpp.o"
  "CMakeFiles/xymodem_bench.dir/xymodem_bench.cpp.o.d"
  "xymodem_bench"
  "xymodem_bench.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/xymodem_bench.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
