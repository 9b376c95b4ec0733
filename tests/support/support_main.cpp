// Test main of the programs on the host platform: a private runtime directory
// for the whole program, made before anything touches the platform, and a short
// timer tick unless the environment sets one, so that a timeout takes a second
// rather than 2.5 s.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"

int main(int argc, char **argv) {
    ::setenv("KEL_TIMER_TICK_MS", "40", 0);
    const kel::test::RuntimeDir dir;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
