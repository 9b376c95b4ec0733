// The test program's fake, not a real platform, is what the library calls.

#include "unit_support.h"

namespace kel::unit {
namespace {

using ::testing::ElementsAre;

class FakeBinding : public LibraryTest {};

TEST_F(FakeBinding, TheLibraryCallsTheFake) {
    // The load-time constructor created its key here, before main.
    EXPECT_GE(fake.live_keys(), 1);
    ASSERT_EQ(QueryAsyncInit(on_done), 0);
    EXPECT_THAT(fake.calls(), ElementsAre(record_alloc_line(), "kel_comminit \"extern\"",
                                          "kel_commsetrecvcb handler"));
    EXPECT_NE(fake.thread_record(), nullptr);
    QueryAsyncExit(1);
}

}  // namespace
}  // namespace kel::unit
