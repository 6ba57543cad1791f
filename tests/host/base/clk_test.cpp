// Clocks: registration with orphans adopted later, duplicate names,
// gating counts through the tree, reparenting, unregistration with
// outstanding handles, clkdev matching and fixed-factor rates.
#include "base_env.h"
#include <norix/clk.h>
#include <norix/clk-provider.h>
#include <norix/clkdev.h>

namespace {

class ClkTest : public BaseTest {};

int enables;
int gate_enable(struct clk_hw *) { enables++; return 0; }
void gate_disable(struct clk_hw *) { enables--; }
const struct clk_ops gate_ops = { .enable = gate_enable, .disable = gate_disable };

struct clk_hw *reg_child(const char *name, const char *parent, const struct clk_ops *ops = &gate_ops)
{
    auto *hw = static_cast<struct clk_hw *>(kzalloc(sizeof(struct clk_hw), GFP_KERNEL));
    struct clk_init_data init = {};
    init.name = name;
    init.ops = ops;
    init.parent_names = &parent;
    init.num_parents = 1;
    hw->init = &init;
    if (clk_hw_register(nullptr, hw)) {
        kfree(hw);
        return nullptr;
    }
    return hw;
}

TEST_F(ClkTest, OrphansAdoptedWhenParentArrives)
{
    struct clk_hw *child = reg_child("orphan-child", "late-osc");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(clk_hw_get_parent(child), nullptr);
    EXPECT_EQ(clk_hw_get_rate(child), 0ul);

    struct clk_hw *osc = clk_hw_register_fixed_rate(nullptr, "late-osc", nullptr, 0, 24000000);
    ASSERT_FALSE(IS_ERR(osc));
    EXPECT_EQ(clk_hw_get_parent(child), osc);
    EXPECT_EQ(clk_hw_get_rate(child), 24000000ul);

    // A second clock of the same name leaves no trace.
    struct clk_hw *dup = clk_hw_register_fixed_rate(nullptr, "late-osc", nullptr, 0, 1);
    EXPECT_EQ(PTR_ERR(dup), -EEXIST);

    struct clk_hw *half = clk_hw_register_fixed_factor(nullptr, "half", "late-osc", 0, 1, 2);
    ASSERT_FALSE(IS_ERR(half));
    EXPECT_EQ(clk_hw_get_rate(half), 12000000ul);

    clk_hw_unregister_fixed_factor(half);
    clk_hw_unregister(child);
    kfree(child);
    clk_hw_unregister_fixed_rate(osc);
}

TEST_F(ClkTest, GatingAndUnregistration)
{
    struct clk_hw *osc = clk_hw_register_fixed_rate(nullptr, "g-osc", nullptr, 0, 1000);
    struct clk_hw *gate = reg_child("g-gate", "g-osc");
    ASSERT_NE(gate, nullptr);
    struct clk *c = clk_hw_get_clk(gate, "test");
    enables = 0;

    unsigned long warns = host_warn_count();
    EXPECT_EQ(clk_enable(c), -ESHUTDOWN);
    EXPECT_EQ(host_warn_count(), warns + 1);
    ASSERT_EQ(clk_prepare_enable(c), 0);
    EXPECT_EQ(enables, 1);
    EXPECT_TRUE(clk_hw_is_enabled(gate));
    clk_disable_unprepare(c);
    EXPECT_EQ(enables, 0);
    clk_disable(c);
    EXPECT_NE(base_log().find("g-gate already disabled"), std::string::npos);

    // After unregistration outstanding handles fail instead of reaching
    // the driver.
    clk_hw_unregister(gate);
    EXPECT_EQ(clk_prepare(c), -ENXIO);
    clk_put(c);
    kfree(gate);
    clk_hw_unregister_fixed_rate(osc);
}

TEST_F(ClkTest, ClkdevMatching)
{
    struct clk_hw *a = clk_hw_register_fixed_rate(nullptr, "cd-a", nullptr, 0, 1);
    struct clk_hw *b = clk_hw_register_fixed_rate(nullptr, "cd-b", nullptr, 0, 2);
    ASSERT_EQ(clk_hw_register_clkdev(a, nullptr, "devA"), 0);
    ASSERT_EQ(clk_hw_register_clkdev(b, "conB", "devA"), 0);
    struct {
        const char *dev, *con;
        unsigned long rate;
    } cases[] = { { "devA", "conB", 2 }, { "devA", "conC", 1 }, { "devA", nullptr, 1 } };
    for (auto &c : cases) {
        struct clk *clk = clk_get_sys(c.dev, c.con);
        ASSERT_FALSE(IS_ERR(clk));
        EXPECT_EQ(clk_get_rate(clk), c.rate);
        clk_put(clk);
    }
    EXPECT_EQ(PTR_ERR(clk_get_sys("devB", nullptr)), -ENOENT);

    struct clk_lookup *cl = clkdev_hw_create(a, "a-very-long-connection-id", "d");
    ASSERT_NE(cl, nullptr);
    EXPECT_STREQ(cl->con_id, "a-very-long-con");
    clkdev_drop(cl);
}

} // namespace
