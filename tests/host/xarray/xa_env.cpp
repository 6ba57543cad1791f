// The node cache is made once for the whole test binary, as at boot.
#include <gtest/gtest.h>
#include <norix/xarray.h>

namespace {
struct NodeCache : ::testing::Environment {
    void SetUp() override { radix_tree_init(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new NodeCache);
} // namespace
