// Loading the built library creates its thread-memory key; unloading it deletes
// the key and so releases the records still alive. This program does not link the
// library: it opens it with dlopen, binding it to the fake defined here.

#include <dlfcn.h>

#include <regex>

#include "unit_support.h"

namespace kel::unit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ModuleLifecycle : public LibraryTest {
   protected:
    void *open() {
        void *handle = dlopen(KEL_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        return handle;
    }
    template <typename F>
    static F function(void *handle, const char *name) {
        void *symbol = dlsym(handle, name);
        EXPECT_NE(symbol, nullptr) << name;
        return reinterpret_cast<F>(symbol);
    }
    // The key number in a cthreadmem_create_key line, or "" when it is no such line.
    static std::string created_key(const std::string &line) {
        std::smatch m;
        const std::string size = std::to_string(fake::kRecordSize);
        return std::regex_match(line, m,
                                std::regex("cthreadmem_create_key key=(\\d+) size=" + size))
                   ? m[1].str()
                   : "";
    }
};

TEST_F(ModuleLifecycle, LoadCreatesTheKeyAndUnloadDeletesItWithItsRecords) {
    const int keys_before = fake.live_keys();
    void *handle = open();
    ASSERT_NE(handle, nullptr);
    Calls calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    const std::string key = created_key(calls[0]);
    ASSERT_FALSE(key.empty()) << calls[0];
    EXPECT_EQ(fake.live_keys(), keys_before + 1);

    // A thread's first call makes its record through the library's callback, and
    // names the file as the build spells it, without a directory.
    auto init = function<int (*)(QueryAsyncCallback)>(handle, "QueryAsyncInit");
    auto query = function<int (*)(const char *)>(handle, "QueryAsync");
    ASSERT_TRUE(init != nullptr && query != nullptr);
    fake.clear_calls();
    ASSERT_EQ(init(on_done), 0);
    EXPECT_EQ(fake.calls().front(), record_alloc_line());
    EXPECT_EQ(state_alloc_at().rfind("queryasync.cpp:", 0), 0u);
    ASSERT_EQ(query("svc:q"), 0);

    // Unloading with the record alive (and a query outstanding) deletes the key,
    // which hands the record to the release callback: that releases it alone.
    fake.clear_calls();
    ASSERT_EQ(dlclose(handle), 0);
    EXPECT_THAT(fake.calls(), ElementsAre("cthreadmem_delete_key key=" + key,
                                          "slab_cbcontext_free record " + state_free_at()));
    EXPECT_EQ(fake.live_keys(), keys_before);
    EXPECT_EQ(dlopen(KEL_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    // The transaction id is QueryAsyncExit's to release, which never ran.
    EXPECT_THAT(fake.live_blocks(), ElementsAre("\"T1\""));
    fake.release_leftovers();
}

TEST_F(ModuleLifecycle, EveryLoadMakesANewKey) {
    std::string keys[2];
    for (std::string &key : keys) {
        fake.clear_calls();
        void *handle = open();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(fake.calls().size(), 1u);
        key = created_key(fake.calls()[0]);
        ASSERT_FALSE(key.empty());
        fake.clear_calls();
        ASSERT_EQ(dlclose(handle), 0);
        // No thread used it: no record to release.
        EXPECT_THAT(fake.calls(), ElementsAre("cthreadmem_delete_key key=" + key));
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_THAT(fake.problems(), IsEmpty());
}

}  // namespace
}  // namespace kel::unit
