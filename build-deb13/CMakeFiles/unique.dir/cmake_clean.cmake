file(REMOVE_RECURSE
  "CMakeFiles/unique.dir/link.d"
  "CMakeFiles/unique.dir/control/unique.cpp.o"
  "CMakeFiles/unique.dir/control/unique.cpp.o.d"
  "python/control/unique.cpython-313-x86_64-linux-gnu.so"
  "python/control/unique.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/unique.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
