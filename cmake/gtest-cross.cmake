# GoogleTest for a cross build: compiled from the distribution's sources in
# /usr/src/googletest with the target compiler, since the build machine's
# libgtest is for the build machine only. Provides the same imported-style names
# as find_package(GTest): GTest::gtest, GTest::gtest_main, GTest::gmock and
# GTest::gmock_main.

set(KEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
if(NOT EXISTS ${KEL_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found at ${KEL_GTEST_SOURCE_DIR} "
                      "(Debian package: googletest)")
endif()

set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# SYSTEM: its headers are system headers for our targets, as the installed ones are.
add_subdirectory(${KEL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# The framework's own build names its targets GTest::<name> already.
foreach(lib gtest gtest_main gmock gmock_main)
  # Our warning flags (and -Werror) are for our code, not for the framework.
  target_compile_options(${lib} PRIVATE -w)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
