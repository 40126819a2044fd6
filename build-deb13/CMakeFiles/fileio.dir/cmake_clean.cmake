file(REMOVE_RECURSE
  "CMakeFiles/fileio.dir/link.d"
  "CMakeFiles/fileio.dir/control/fileio.cpp.o"
  "CMakeFiles/fileio.dir/control/fileio.cpp.o.d"
  "python/control/fileio.cpython-313-x86_64-linux-gnu.so"
  "python/control/fileio.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/fileio.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
