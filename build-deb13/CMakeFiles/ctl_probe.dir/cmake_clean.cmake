file(REMOVE_RECURSE
  "CMakeFiles/ctl_probe.dir/link.d"
  "CMakeFiles/ctl_probe.dir/tests/probe/ctl_probe.cpp.o"
  "CMakeFiles/ctl_probe.dir/tests/probe/ctl_probe.cpp.o.d"
  "testext/ctl_probe.cpython-313-x86_64-linux-gnu.so"
  "testext/ctl_probe.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/ctl_probe.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
