// Fixture for tests of the host platform's allocator users: each test must end
// with exactly the blocks alive that were alive when it started.
#ifndef KEL_TESTS_HOST_NO_BLOCKS_LEFT_H
#define KEL_TESTS_HOST_NO_BLOCKS_LEFT_H

#include <gtest/gtest.h>

#include <cstddef>

#include "kelhost.h"

class NoBlocksLeft : public testing::Test {
   protected:
    void SetUp() override { live_before_ = kel_slab_live(); }
    void TearDown() override {
        kel_slab_fail_after(0);
        EXPECT_EQ(kel_slab_live(), live_before_) << "blocks left alive";
    }
    std::size_t live_before_ = 0;
};

#endif
