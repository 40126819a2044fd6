file(REMOVE_RECURSE
  "CMakeFiles/ctlcore.dir/control/core/ctl.cpp.o"
  "CMakeFiles/ctlcore.dir/control/core/ctl.cpp.o.d"
  "libctlcore.a"
  "libctlcore.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/ctlcore.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
