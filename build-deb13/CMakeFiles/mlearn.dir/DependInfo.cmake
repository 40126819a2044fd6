
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/src-portable/control/mlearn/classifiers.cpp" "CMakeFiles/mlearn.dir/control/mlearn/classifiers.cpp.o" "gcc" "CMakeFiles/mlearn.dir/control/mlearn/classifiers.cpp.o.d"
  "/src-portable/control/mlearn/csvdata.cpp" "CMakeFiles/mlearn.dir/control/mlearn/csvdata.cpp.o" "gcc" "CMakeFiles/mlearn.dir/control/mlearn/csvdata.cpp.o.d"
  "/src-portable/control/mlearn/datasets.cpp" "CMakeFiles/mlearn.dir/control/mlearn/datasets.cpp.o" "gcc" "CMakeFiles/mlearn.dir/control/mlearn/datasets.cpp.o.d"
  "/src-portable/control/mlearn/module.cpp" "CMakeFiles/mlearn.dir/control/mlearn/module.cpp.o" "gcc" "CMakeFiles/mlearn.dir/control/mlearn/module.cpp.o.d"
  "/src-portable/control/mlearn/pictures.cpp" "CMakeFiles/mlearn.dir/control/mlearn/pictures.cpp.o" "gcc" "CMakeFiles/mlearn.dir/control/mlearn/pictures.cpp.o.d"
  "" "python/control/mlearn.cpython-313-x86_64-linux-gnu.so" "gcc" "CMakeFiles/mlearn.dir/link.d"
  )

# Targets to which this target links which contain Fortran sources.
set(CMAKE_Fortran_TARGET_LINKED_INFO_FILES
  )

# Targets to which this target links which contain Fortran sources.
set(CMAKE_Fortran_TARGET_FORWARD_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
