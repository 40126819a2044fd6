file(REMOVE_RECURSE
  "CMakeFiles/imagegen.dir/link.d"
  "CMakeFiles/imagegen.dir/control/imagegen.cpp.o"
  "CMakeFiles/imagegen.dir/control/imagegen.cpp.o.d"
  "python/control/imagegen.cpython-313-x86_64-linux-gnu.so"
  "python/control/imagegen.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/imagegen.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
