file(REMOVE_RECURSE
  "CMakeFiles/gpio.dir/link.d"
  "CMakeFiles/gpio.dir/control/gpio.cpp.o"
  "CMakeFiles/gpio.dir/control/gpio.cpp.o.d"
  "python/control/gpio.cpython-313-x86_64-linux-gnu.so"
  "python/control/gpio.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/gpio.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
