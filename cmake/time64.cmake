# 32-bit targets: 64-bit file offsets and inode numbers everywhere (readdir and
# stat fail with EOVERFLOW on large file systems otherwise), and a 64-bit time_t
# where the C library offers it (glibc 2.34 and later), so that device builds
# keep working after January 2038. Applied to every target of the build, the
# test framework compiled from source included. No record of the platform
# contract holds an off_t or a time_t, so the library's ABI does not change.
if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  return()
endif()

include(CheckCSourceCompiles)
include(CMakePushCheckState)
cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64)
check_c_source_compiles([=[
#include <sys/types.h>
_Static_assert(sizeof(off_t) == 8, "64-bit off_t");
int main(void) { return 0; }
]=] KEL_HAVE_FILE_OFFSET_BITS_64)
set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
check_c_source_compiles([=[
#include <time.h>
_Static_assert(sizeof(time_t) == 8, "64-bit time_t");
int main(void) { return 0; }
]=] KEL_HAVE_TIME_BITS_64)
cmake_pop_check_state()

if(NOT KEL_HAVE_FILE_OFFSET_BITS_64)
  message(FATAL_ERROR "the C library offers no 64-bit off_t (_FILE_OFFSET_BITS=64)")
endif()
add_compile_definitions(_FILE_OFFSET_BITS=64)
if(KEL_HAVE_TIME_BITS_64)
  add_compile_definitions(_TIME_BITS=64)
else()
  message(STATUS "32-bit time_t: the C library offers no _TIME_BITS=64")
endif()
