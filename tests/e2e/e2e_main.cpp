// Test main for the host platform tests: a short timer tick unless the
// environment sets one, so that timeouts take a second rather than 2.5 s.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv) {
    ::setenv("KEL_TIMER_TICK_MS", "40", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
