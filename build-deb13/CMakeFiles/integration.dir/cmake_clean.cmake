file(REMOVE_RECURSE
  "CMakeFiles/integration.dir/link.d"
  "CMakeFiles/integration.dir/control/integration.cpp.o"
  "CMakeFiles/integration.dir/control/integration.cpp.o.d"
  "python/control/integration.cpython-313-x86_64-linux-gnu.so"
  "python/control/integration.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/integration.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
