# Cross build for 32-bit ARM Linux with hard-float calls (arm-linux-gnueabihf), the
# ABI of the device the library is made for. Uses the distribution's cross
# compiler; target programs run on the build machine through qemu-arm.
#
#   cmake --preset armhf            (or: -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KEL_CROSS_TRIPLE arm-linux-gnueabihf)
set(KEL_CROSS_SYSROOT /usr/${KEL_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${KEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KEL_CROSS_TRIPLE}-g++)

# Libraries and headers come from the target's tree only; build tools from the host.
set(CMAKE_FIND_ROOT_PATH ${KEL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's own .pc files only (Debian multiarch), so that a
# library the target lacks is found missing instead of the build machine's copy.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KEL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")

# Target programs (tests, test discovery) run under user-mode emulation. -L points
# the emulator at the target's loader and libc; absolute paths outside it (the
# build tree's RUNPATH) still resolve normally.
find_program(KEL_QEMU_ARM qemu-arm)
if(KEL_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KEL_QEMU_ARM};-L;${KEL_CROSS_SYSROOT}"
      CACHE STRING "Runs target programs on the build machine")
endif()
