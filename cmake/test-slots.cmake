# Parallel tests by default. The test presets ask ctest for many jobs and hand it
# a resource file (ctest-slots.json in the build directory) that offers two
# slots per core; every test takes one slot, so twice as many tests run at once
# as the machine has cores, on 2 as on 64, with no number written into a
# preset. Two per core: the tests mostly wait on sockets and timers (a whole
# run keeps the cores about a fifth busy).
#
# The file is written when ctest reads the test list, so it counts the cores of
# the machine (and the CPU affinity) the tests run on. CTEST_PARALLEL_LEVEL,
# when set, gives the slot count instead. Without the resource file (plain
# "ctest -j N") the slots are ignored and -j alone decides.
set(KEL_CTEST_SLOTS_FILE ${CMAKE_BINARY_DIR}/ctest-slots.json)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ctest-slots.cmake.in
               ${CMAKE_BINARY_DIR}/ctest-slots.cmake @ONLY)
# Included first by the top directory's CTestTestfile.cmake, before any test is
# added.
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
             ${CMAKE_BINARY_DIR}/ctest-slots.cmake)
