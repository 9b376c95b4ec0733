// Test main of the reliability programs: a private runtime directory for the
// whole process, set before the platform first looks for one.
#include <gtest/gtest.h>

#include "rel_support.h"

int main(int argc, char **argv) {
    rel::use_private_runtime_dir();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
