#pragma once
// Shared between the clock framework's sources: the clock and handle
// records, the framework locks and the internal lookups.
#include <norix/clk-provider.h>
#include <norix/clkdev.h>
#include <norix/list.h>
#include <norix/kref.h>
#include <norix/mutex.h>
#include <norix/err.h>

struct clk_parent_map {
    const struct clk_hw *hw;
    struct clk_core *core;
    const char *fw_name;
    const char *name;
    int index;
};

struct clk_core {
    const char *name;
    const struct clk_ops *ops;
    struct clk_hw *hw;
    struct module *owner;
    struct device *dev;
    struct hlist_node rpm_node;
    struct device_node *of_node;
    struct clk_core *parent;
    struct clk_parent_map *parents;
    u8 num_parents;
    u8 new_parent_index;
    unsigned long rate;
    unsigned long req_rate;
    unsigned long new_rate;
    struct clk_core *new_parent;
    struct clk_core *new_child;
    unsigned long flags;
    bool orphan;
    bool rpm_enabled;
    unsigned int enable_count;
    unsigned int prepare_count;
    unsigned int protect_count;
    unsigned long min_rate;
    unsigned long max_rate;
    unsigned long accuracy;
    int phase;
    struct clk_duty duty;
    struct hlist_head children;
    struct hlist_node child_node;
    struct hlist_head clks;
    unsigned int notifier_count;
    struct kref ref;
};

struct clk {
    struct clk_core *core;
    struct device *dev;
    const char *dev_id;
    const char *con_id;
    unsigned long min_rate;
    unsigned long max_rate;
    unsigned int exclusive_count;
    struct hlist_node clks_node;
};

void clk_prepare_lock(void);
void clk_prepare_unlock(void);
unsigned long clk_enable_lock(void);
void clk_enable_unlock(unsigned long flags);
bool clk_core_is_enabled(struct clk_core *core);
int clk_core_prepare_enable(struct clk_core *core);
void clk_core_disable_unprepare(struct clk_core *core);
void clk_core_walk_bottom_up(struct clk_core *core, void (*fn)(struct clk_core *core));
void clk_for_each_core_bottom_up(void (*fn)(struct clk_core *core));
struct clk_core *clk_core_get_parent_by_index(struct clk_core *core, u8 index);
struct clk_core *__clk_init_parent(struct clk_core *core);
int clk_fetch_parent_index(struct clk_core *core, struct clk_core *parent);
void clk_core_reparent_orphans(void);
struct clk *clk_hw_create_clk(struct device *dev, struct clk_hw *hw, const char *dev_id, const char *con_id);
void __clk_put(struct clk *clk);

// Device-tree and clkdev lookups (clk_of.cpp, clkdev.cpp).
int of_parse_clkspec(const struct device_node *np, int index, const char *name, struct of_phandle_args *out_args);
struct clk_hw *of_clk_get_hw_from_clkspec(struct of_phandle_args *clkspec);
struct clk_hw *clk_find_hw(const char *dev_id, const char *con_id);
