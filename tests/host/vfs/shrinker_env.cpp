// What the shrinker tests need set up once per binary.
#include <gtest/gtest.h>
#include <norix/xarray.h>
#include <norix/vmstat.h>

DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

namespace {
struct Env : ::testing::Environment {
    void SetUp() override { radix_tree_init(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Env);
} // namespace
