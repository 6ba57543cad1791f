#pragma once
// Clock providers: how a clock driver describes its clocks to the
// framework, registers them and offers them to device-tree consumers.
#include <norix/types.h>
#include <norix/clk.h>
#include <norix/of.h>
#include <norix/spinlock.h>
#include <norix/init.h>

#include <norix/bitops.h>
#define CLK_SET_RATE_GATE BIT(0)
#define CLK_SET_PARENT_GATE BIT(1)
#define CLK_SET_RATE_PARENT BIT(2)
#define CLK_IGNORE_UNUSED BIT(3)
#define CLK_GET_RATE_NOCACHE BIT(6)
#define CLK_SET_RATE_NO_REPARENT BIT(7)
#define CLK_GET_ACCURACY_NOCACHE BIT(8)
#define CLK_RECALC_NEW_RATES BIT(9)
#define CLK_SET_RATE_UNGATE BIT(10)
#define CLK_IS_CRITICAL BIT(11)
#define CLK_OPS_PARENT_ENABLE BIT(12)
#define CLK_DUTY_CYCLE_PARENT BIT(13)

struct clk_core;
struct dentry;

struct clk_rate_request {
    struct clk_core *core;
    unsigned long rate;
    unsigned long min_rate;
    unsigned long max_rate;
    unsigned long best_parent_rate;
    struct clk_hw *best_parent_hw;
};

struct clk_duty {
    unsigned int num;
    unsigned int den;
};

struct clk_ops {
    int (*prepare)(struct clk_hw *hw);
    void (*unprepare)(struct clk_hw *hw);
    int (*is_prepared)(struct clk_hw *hw);
    void (*unprepare_unused)(struct clk_hw *hw);
    int (*enable)(struct clk_hw *hw);
    void (*disable)(struct clk_hw *hw);
    int (*is_enabled)(struct clk_hw *hw);
    void (*disable_unused)(struct clk_hw *hw);
    int (*save_context)(struct clk_hw *hw);
    void (*restore_context)(struct clk_hw *hw);
    unsigned long (*recalc_rate)(struct clk_hw *hw, unsigned long parent_rate);
    long (*round_rate)(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate);
    int (*determine_rate)(struct clk_hw *hw, struct clk_rate_request *req);
    int (*set_parent)(struct clk_hw *hw, u8 index);
    u8 (*get_parent)(struct clk_hw *hw);
    int (*set_rate)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate);
    int (*set_rate_and_parent)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate, u8 index);
    unsigned long (*recalc_accuracy)(struct clk_hw *hw, unsigned long parent_accuracy);
    int (*get_phase)(struct clk_hw *hw);
    int (*set_phase)(struct clk_hw *hw, int degrees);
    int (*get_duty_cycle)(struct clk_hw *hw, struct clk_duty *duty);
    int (*set_duty_cycle)(struct clk_hw *hw, struct clk_duty *duty);
    int (*init)(struct clk_hw *hw);
    void (*terminate)(struct clk_hw *hw);
    void (*debug_init)(struct clk_hw *hw, struct dentry *dentry);
};

struct clk_parent_data {
    const struct clk_hw *hw;
    const char *fw_name;
    const char *name;
    int index;
};

struct clk_init_data {
    const char *name;
    const struct clk_ops *ops;
    const char *const *parent_names;
    const struct clk_parent_data *parent_data;
    const struct clk_hw **parent_hws;
    u8 num_parents;
    unsigned long flags;
};

struct clk_hw {
    struct clk_core *core;
    struct clk *clk;
    const struct clk_init_data *init;
};

struct clk *clk_register(struct device *dev, struct clk_hw *hw);
[[nodiscard]] int clk_hw_register(struct device *dev, struct clk_hw *hw);
[[nodiscard]] int of_clk_hw_register(struct device_node *node, struct clk_hw *hw);
struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw);
[[nodiscard]] int devm_clk_hw_register(struct device *dev, struct clk_hw *hw);
void clk_unregister(struct clk *clk);
void clk_hw_unregister(struct clk_hw *hw);
struct clk *clk_hw_get_clk(struct clk_hw *hw, const char *con_id);
struct clk *devm_clk_hw_get_clk(struct device *dev, struct clk_hw *hw, const char *con_id);

const char *__clk_get_name(const struct clk *clk);
const char *clk_hw_get_name(const struct clk_hw *hw);
struct clk_hw *__clk_get_hw(struct clk *clk);
unsigned int clk_hw_get_num_parents(const struct clk_hw *hw);
struct clk_hw *clk_hw_get_parent(const struct clk_hw *hw);
struct clk_hw *clk_hw_get_parent_by_index(const struct clk_hw *hw, unsigned int index);
int clk_hw_get_parent_index(struct clk_hw *hw);
unsigned long clk_hw_get_rate(const struct clk_hw *hw);
unsigned long clk_hw_get_flags(const struct clk_hw *hw);
bool clk_hw_rate_is_protected(const struct clk_hw *hw);
bool clk_hw_is_prepared(const struct clk_hw *hw);
bool clk_hw_is_enabled(const struct clk_hw *hw);
unsigned int __clk_get_enable_count(struct clk *clk);
struct clk *__clk_lookup(const char *name);
void clk_hw_set_rate_range(struct clk_hw *hw, unsigned long min_rate, unsigned long max_rate);
void clk_hw_get_rate_range(struct clk_hw *hw, unsigned long *min_rate, unsigned long *max_rate);
long clk_hw_round_rate(struct clk_hw *hw, unsigned long rate);
int clk_hw_set_parent(struct clk_hw *hw, struct clk_hw *new_parent);
void clk_hw_reparent(struct clk_hw *hw, struct clk_hw *new_parent);
int clk_save_context(void);
void clk_restore_context(void);
void clk_gate_restore_context(struct clk_hw *hw);

// Device-tree providers (drivers/clk/clk_of.cpp).
struct of_phandle_args;
struct clk_onecell_data {
    struct clk **clks;
    unsigned int clk_num;
};
struct clk_hw_onecell_data {
    unsigned int num;
    struct clk_hw *hws[];
};
int of_clk_add_provider(struct device_node *np, struct clk *(*clk_src_get)(struct of_phandle_args *args, void *data),
                        void *data);
int of_clk_add_hw_provider(struct device_node *np,
                           struct clk_hw *(*get)(struct of_phandle_args *clkspec, void *data), void *data);
int devm_of_clk_add_hw_provider(struct device *dev,
                                struct clk_hw *(*get)(struct of_phandle_args *clkspec, void *data), void *data);
void of_clk_del_provider(struct device_node *np);
struct clk *of_clk_src_simple_get(struct of_phandle_args *clkspec, void *data);
struct clk_hw *of_clk_hw_simple_get(struct of_phandle_args *clkspec, void *data);
struct clk *of_clk_src_onecell_get(struct of_phandle_args *clkspec, void *data);
struct clk_hw *of_clk_hw_onecell_get(struct of_phandle_args *clkspec, void *data);
struct clk *of_clk_get_from_provider(struct of_phandle_args *clkspec);
struct clk_hw *of_clk_get_hw(struct device_node *np, int index, const char *con_id);
unsigned int of_clk_get_parent_count(const struct device_node *np);
const char *of_clk_get_parent_name(const struct device_node *np, int index);
int of_clk_parent_fill(struct device_node *np, const char **parents, unsigned int size);
int of_clk_detect_critical(struct device_node *np, int index, unsigned long *flags);

// Start-up (drivers/clk/clk-conf.cpp).
int of_clk_set_defaults(struct device_node *node, bool clk_supplier);
void of_clk_init(const struct of_device_id *matches);

// Fixed-rate and fixed-factor clocks.
struct clk_fixed_rate {
    struct clk_hw hw;
    unsigned long fixed_rate;
    unsigned long fixed_accuracy;
    unsigned long flags;
};
#define CLK_FIXED_RATE_INHERIT_ACCURACY BIT(0)
#define to_clk_fixed_rate(_hw) container_of(_hw, struct clk_fixed_rate, hw)
extern const struct clk_ops clk_fixed_rate_ops;
struct clk_hw *__clk_hw_register_fixed_rate(struct device *dev, struct device_node *np, const char *name,
                                            const char *parent_name, const struct clk_hw *parent_hw,
                                            const struct clk_parent_data *parent_data, unsigned long flags,
                                            unsigned long fixed_rate, unsigned long fixed_accuracy,
                                            unsigned long clk_fixed_flags, bool devm);
struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
                                    unsigned long flags, unsigned long fixed_rate);
static inline struct clk_hw *clk_hw_register_fixed_rate(struct device *dev, const char *name,
                                                        const char *parent_name, unsigned long flags,
                                                        unsigned long fixed_rate)
{
    return __clk_hw_register_fixed_rate(dev, nullptr, name, parent_name, nullptr, nullptr, flags, fixed_rate, 0, 0,
                                        false);
}
void clk_unregister_fixed_rate(struct clk *clk);
void clk_hw_unregister_fixed_rate(struct clk_hw *hw);

struct clk_fixed_factor {
    struct clk_hw hw;
    unsigned int mult;
    unsigned int div;
};
#define to_clk_fixed_factor(_hw) container_of(_hw, struct clk_fixed_factor, hw)
extern const struct clk_ops clk_fixed_factor_ops;
struct clk_hw *clk_hw_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                            unsigned long flags, unsigned int mult, unsigned int div);
struct clk_hw *clk_hw_register_fixed_factor_parent_hw(struct device *dev, const char *name,
                                                      const struct clk_hw *parent_hw, unsigned long flags,
                                                      unsigned int mult, unsigned int div);
struct clk_hw *devm_clk_hw_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                                 unsigned long flags, unsigned int mult, unsigned int div);
struct clk_hw *devm_clk_hw_register_fixed_factor_index(struct device *dev, const char *name, unsigned int index,
                                                       unsigned long flags, unsigned int mult, unsigned int div);
struct clk_hw *devm_clk_hw_register_fixed_factor_parent_hw(struct device *dev, const char *name,
                                                           const struct clk_hw *parent_hw, unsigned long flags,
                                                           unsigned int mult, unsigned int div);
struct clk *clk_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                      unsigned long flags, unsigned int mult, unsigned int div);
void clk_unregister_fixed_factor(struct clk *clk);
void clk_hw_unregister_fixed_factor(struct clk_hw *hw);

// Early providers: set-up functions run by of_clk_init for their node.
typedef void (*of_clk_init_cb_t)(struct device_node *);
#define CLK_OF_DECLARE(tag, compat, fn)                                                            \
    static const struct of_device_id __clk_of_table_##tag __used __section("__clk_of_table")      \
        __aligned(__alignof__(struct of_device_id)) = { .name = "", .type = "", .compatible = compat, \
                                                        .data = (const void *)(fn) }
