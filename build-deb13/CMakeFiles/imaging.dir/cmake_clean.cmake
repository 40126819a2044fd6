file(REMOVE_RECURSE
  "CMakeFiles/imaging.dir/link.d"
  "CMakeFiles/imaging.dir/control/imaging.cpp.o"
  "CMakeFiles/imaging.dir/control/imaging.cpp.o.d"
  "python/control/imaging.cpython-313-x86_64-linux-gnu.so"
  "python/control/imaging.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/imaging.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
