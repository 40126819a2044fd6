# Cross-build for an ARM Debian root made by scripts/arm-root.sh, with
# Debian's cross compilers:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=scripts/arm-toolchain.cmake \
#     -DCTL_ARM_ARCH=armhf -DCTL_ARM_ROOT=/var/cache/control-ci/bookworm-armhf \
#     -DPython_EXECUTABLE=<the root's interpreter under emulation>
# The root is the sysroot: its C library, Python headers and pybind11.
set(CMAKE_SYSTEM_NAME Linux)
if(CTL_ARM_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(CTL_TRIPLET aarch64-linux-gnu)
elseif(CTL_ARM_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(CTL_TRIPLET arm-linux-gnueabihf)
else()
  message(FATAL_ERROR "CTL_ARM_ARCH must be armhf or arm64")
endif()
if(NOT IS_DIRECTORY "${CTL_ARM_ROOT}/usr/include/python3.11")
  message(FATAL_ERROR "CTL_ARM_ROOT (${CTL_ARM_ROOT}) is not an ARM root made by scripts/arm-root.sh")
endif()
# try_compile projects read this file again and need the same two settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CTL_ARM_ARCH CTL_ARM_ROOT)

set(CMAKE_C_COMPILER ${CTL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CTL_TRIPLET}-g++)
set(CMAKE_SYSROOT ${CTL_ARM_ROOT})
set(CMAKE_FIND_ROOT_PATH ${CTL_ARM_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
