// Finding clocks: device-tree providers and their translation callbacks,
// consumer lookups through "clocks"/"clock-names", the generic clk_get,
// and the device-managed and bulk forms.
#define pr_fmt(fmt) "clk: " fmt

#include "clk.h"
#include <norix/device.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>

struct of_clk_provider {
    struct list_head link;
    struct device_node *node;
    struct clk *(*get)(struct of_phandle_args *clkspec, void *data);
    struct clk_hw *(*get_hw)(struct of_phandle_args *clkspec, void *data);
    void *data;
};

static LIST_HEAD(of_clk_providers);
static DEFINE_MUTEX(of_clk_mutex);

struct clk *of_clk_src_simple_get(struct of_phandle_args *clkspec, void *data)
{
    return static_cast<struct clk *>(data);
}

struct clk_hw *of_clk_hw_simple_get(struct of_phandle_args *clkspec, void *data)
{
    return static_cast<struct clk_hw *>(data);
}

struct clk *of_clk_src_onecell_get(struct of_phandle_args *clkspec, void *data)
{
    auto *clk_data = static_cast<struct clk_onecell_data *>(data);
    unsigned int idx = clkspec->args[0];

    if (idx >= clk_data->clk_num) {
        pr_err("%s: invalid clock index %u\n", __func__, idx);
        return static_cast<struct clk *>(ERR_PTR(-EINVAL));
    }
    return clk_data->clks[idx];
}

struct clk_hw *of_clk_hw_onecell_get(struct of_phandle_args *clkspec, void *data)
{
    auto *hw_data = static_cast<struct clk_hw_onecell_data *>(data);
    unsigned int idx = clkspec->args[0];

    if (idx >= hw_data->num) {
        pr_err("%s: invalid index %u\n", __func__, idx);
        return static_cast<struct clk_hw *>(ERR_PTR(-EINVAL));
    }
    return hw_data->hws[idx];
}

static int of_clk_add_provider_common(struct device_node *np, struct of_clk_provider *cp, const char *msg)
{
    cp->node = of_node_get(np);
    mutex_lock(&of_clk_mutex);
    // The newest provider of a node is asked first.
    list_add(&cp->link, &of_clk_providers);
    mutex_unlock(&of_clk_mutex);
    pr_debug("%s%pOF\n", msg, np);

    // Orphans may have been waiting for this provider; the prepare lock
    // is taken only after of_clk_mutex was released.
    clk_core_reparent_orphans();

    int ret = of_clk_set_defaults(np, true);
    if (ret < 0)
        of_clk_del_provider(np);
    fwnode_dev_initialized(of_fwnode_handle(np), true);
    return ret;
}

int of_clk_add_provider(struct device_node *np, struct clk *(*clk_src_get)(struct of_phandle_args *clkspec, void *data),
                        void *data)
{
    if (!np)
        return 0;
    auto *cp = static_cast<struct of_clk_provider *>(kzalloc(sizeof(struct of_clk_provider), GFP_KERNEL));
    if (!cp)
        return -ENOMEM;
    cp->data = data;
    cp->get = clk_src_get;
    return of_clk_add_provider_common(np, cp, "Added clock from ");
}

int of_clk_add_hw_provider(struct device_node *np, struct clk_hw *(*get)(struct of_phandle_args *clkspec, void *data),
                           void *data)
{
    if (!np)
        return 0;
    auto *cp = static_cast<struct of_clk_provider *>(kzalloc(sizeof(struct of_clk_provider), GFP_KERNEL));
    if (!cp)
        return -ENOMEM;
    cp->data = data;
    cp->get_hw = get;
    return of_clk_add_provider_common(np, cp, "Added clk_hw provider from ");
}

static void devm_of_clk_release_provider(struct device *dev, void *res)
{
    of_clk_del_provider(*static_cast<struct device_node **>(res));
}

// A device whose own node is not the provider may sit below one that is.
static struct device_node *get_clk_provider_node(struct device *dev)
{
    struct device_node *np = dev->of_node;
    struct device_node *parent_np = dev->parent ? dev->parent->of_node : nullptr;

    if (!of_find_property(np, "#clock-cells", nullptr))
        if (parent_np && of_find_property(parent_np, "#clock-cells", nullptr))
            np = parent_np;
    return np;
}

int devm_of_clk_add_hw_provider(struct device *dev,
                                struct clk_hw *(*get)(struct of_phandle_args *clkspec, void *data), void *data)
{
    auto *ptr = static_cast<struct device_node **>(
        devres_alloc(devm_of_clk_release_provider, sizeof(struct device_node *), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    struct device_node *np = get_clk_provider_node(dev);
    int ret = of_clk_add_hw_provider(np, get, data);
    if (!ret) {
        *ptr = np;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return ret;
}

void of_clk_del_provider(struct device_node *np)
{
    struct of_clk_provider *cp;

    if (!np)
        return;
    mutex_lock(&of_clk_mutex);
    list_for_each_entry(cp, &of_clk_providers, link) {
        if (cp->node == np) {
            list_del(&cp->link);
            fwnode_dev_initialized(of_fwnode_handle(np), false);
            of_node_put(cp->node);
            kfree(cp);
            break;
        }
    }
    mutex_unlock(&of_clk_mutex);
}

int of_parse_clkspec(const struct device_node *np, int index, const char *name, struct of_phandle_args *out_args)
{
    int ret = -ENOENT;

    while (np) {
        // With a name, its position in "clock-names" is the index.
        if (name)
            index = of_property_match_string(np, "clock-names", name);
        ret = of_parse_phandle_with_args(np, "clocks", "#clock-cells", index, out_args);
        if (!ret)
            break;
        if (name && index >= 0)
            break;
        // Children may use their parent's clocks through "clock-ranges".
        np = np->parent;
        if (np && !of_get_property(np, "clock-ranges", nullptr))
            break;
        index = 0;
    }
    return ret;
}

static struct clk_hw *__of_clk_get_hw_from_provider(struct of_clk_provider *provider,
                                                    struct of_phandle_args *clkspec)
{
    struct clk *clk;

    if (provider->get_hw)
        return provider->get_hw(clkspec, provider->data);
    clk = provider->get(clkspec, provider->data);
    if (IS_ERR(clk))
        return static_cast<struct clk_hw *>(static_cast<void *>(clk));
    return __clk_get_hw(clk);
}

struct clk_hw *of_clk_get_hw_from_clkspec(struct of_phandle_args *clkspec)
{
    struct of_clk_provider *provider;
    struct clk_hw *hw = static_cast<struct clk_hw *>(ERR_PTR(-EPROBE_DEFER));

    if (!clkspec)
        return static_cast<struct clk_hw *>(ERR_PTR(-EINVAL));
    mutex_lock(&of_clk_mutex);
    list_for_each_entry(provider, &of_clk_providers, link) {
        if (provider->node == clkspec->np) {
            hw = __of_clk_get_hw_from_provider(provider, clkspec);
            if (!IS_ERR(hw))
                break;
        }
    }
    mutex_unlock(&of_clk_mutex);
    return hw;
}

struct clk *of_clk_get_from_provider(struct of_phandle_args *clkspec)
{
    struct clk_hw *hw = of_clk_get_hw_from_clkspec(clkspec);
    return clk_hw_create_clk(nullptr, hw, nullptr, __func__);
}

struct clk_hw *of_clk_get_hw(struct device_node *np, int index, const char *con_id)
{
    struct of_phandle_args clkspec;

    int ret = of_parse_clkspec(np, index, con_id, &clkspec);
    if (ret)
        return static_cast<struct clk_hw *>(ERR_PTR(ret));
    struct clk_hw *hw = of_clk_get_hw_from_clkspec(&clkspec);
    of_node_put(clkspec.np);
    return hw;
}

static struct clk *__of_clk_get(struct device_node *np, int index, const char *dev_id, const char *con_id)
{
    struct clk_hw *hw = of_clk_get_hw(np, index, con_id);
    return clk_hw_create_clk(nullptr, hw, dev_id, con_id);
}

struct clk *of_clk_get(struct device_node *np, int index)
{
    return __of_clk_get(np, index, np->full_name, nullptr);
}

struct clk *of_clk_get_by_name(struct device_node *np, const char *name)
{
    if (!np)
        return static_cast<struct clk *>(ERR_PTR(-ENOENT));
    return __of_clk_get(np, 0, np->full_name, name);
}

unsigned int of_clk_get_parent_count(const struct device_node *np)
{
    int count = of_count_phandle_with_args(np, "clocks", "#clock-cells");
    if (count < 0)
        return 0;
    return (unsigned int)count;
}

const char *of_clk_get_parent_name(const struct device_node *np, int index)
{
    struct of_phandle_args clkspec;
    struct property *prop;
    const char *clk_name;
    const __be32 *vp;
    u32 pv;
    int rc;
    int count;
    struct clk *clk;

    rc = of_parse_phandle_with_args(np, "clocks", "#clock-cells", index, &clkspec);
    if (rc)
        return nullptr;

    index = clkspec.args_count ? (int)clkspec.args[0] : 0;
    count = 0;
    // "clock-indices" renumbers the provider's outputs.
    prop = of_find_property(clkspec.np, "clock-indices", nullptr);
    if (prop) {
        for (vp = of_prop_next_u32(prop, nullptr, &pv); vp; vp = of_prop_next_u32(prop, vp, &pv)) {
            if ((int)pv == index) {
                index = count;
                break;
            }
            count++;
        }
        if (!vp) {
            of_node_put(clkspec.np);
            return nullptr;
        }
    }

    if (of_property_read_string_index(clkspec.np, "clock-output-names", index, &clk_name) < 0) {
        clk = of_clk_get_from_provider(&clkspec);
        if (IS_ERR(clk)) {
            if (clkspec.args_count == 0)
                clk_name = clkspec.np->name;
            else
                clk_name = nullptr;
        } else {
            clk_name = __clk_get_name(clk);
            clk_put(clk);
        }
    }
    of_node_put(clkspec.np);
    return clk_name;
}

int of_clk_parent_fill(struct device_node *np, const char **parents, unsigned int size)
{
    unsigned int i = 0;

    while (i < size && (parents[i] = of_clk_get_parent_name(np, (int)i)) != nullptr)
        i++;
    return (int)i;
}

int of_clk_detect_critical(struct device_node *np, int index, unsigned long *flags)
{
    struct property *prop;
    const __be32 *cur;
    u32 idx;

    if (!np || !flags)
        return -EINVAL;
    prop = of_find_property(np, "clock-critical", nullptr);
    for (cur = of_prop_next_u32(prop, nullptr, &idx); cur; cur = of_prop_next_u32(prop, cur, &idx))
        if ((u32)index == idx)
            *flags |= CLK_IS_CRITICAL;
    return 0;
}

static struct clk *__clk_get_from(struct device *dev, const char *dev_id, const char *con_id, struct clk_hw *hw)
{
    return clk_hw_create_clk(dev, hw, dev_id, con_id);
}

struct clk *clk_get(struct device *dev, const char *con_id)
{
    const char *dev_id = dev ? dev_name(dev) : nullptr;
    struct clk_hw *hw;

    if (dev && dev->of_node) {
        hw = of_clk_get_hw(dev->of_node, 0, con_id);
        // A provider not yet registered defers; no clkdev fallback then.
        if (!IS_ERR(hw) || PTR_ERR(hw) == -EPROBE_DEFER)
            return __clk_get_from(dev, dev_id, con_id, hw);
    }
    hw = clk_find_hw(dev_id, con_id);
    return __clk_get_from(dev, dev_id, con_id, hw);
}

struct clk *clk_get_sys(const char *dev_id, const char *con_id)
{
    struct clk_hw *hw = clk_find_hw(dev_id, con_id);
    return clk_hw_create_clk(nullptr, hw, dev_id, con_id);
}

void clk_put(struct clk *clk) { __clk_put(clk); }

struct devm_clk_state {
    struct clk *clk;
    void (*exit)(struct clk *clk);
};

static void devm_clk_state_release(struct device *dev, void *res)
{
    auto *state = static_cast<struct devm_clk_state *>(res);

    if (state->exit)
        state->exit(state->clk);
    clk_put(state->clk);
}

static struct clk *__devm_clk_get(struct device *dev, const char *id,
                                  struct clk *(*get)(struct device *dev, const char *id),
                                  int (*init)(struct clk *clk), void (*exit)(struct clk *clk))
{
    struct clk *clk;
    int ret;

    auto *state = static_cast<struct devm_clk_state *>(devres_alloc(devm_clk_state_release, sizeof(struct devm_clk_state), GFP_KERNEL));
    if (!state)
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    clk = get(dev, id);
    if (IS_ERR(clk)) {
        ret = (int)PTR_ERR(clk);
        goto err_clk_get;
    }
    if (init) {
        ret = init(clk);
        if (ret)
            goto err_clk_init;
    }
    state->clk = clk;
    state->exit = exit;
    devres_add(dev, state);
    return clk;

err_clk_init:
    clk_put(clk);
err_clk_get:
    devres_free(state);
    return static_cast<struct clk *>(ERR_PTR(ret));
}

static struct clk *clk_get_optional(struct device *dev, const char *id)
{
    struct clk *clk = clk_get(dev, id);
    if (clk == ERR_PTR(-ENOENT))
        return nullptr;
    return clk;
}

struct clk *devm_clk_get(struct device *dev, const char *id) { return __devm_clk_get(dev, id, clk_get, nullptr, nullptr); }

struct clk *devm_clk_get_prepared(struct device *dev, const char *id)
{
    return __devm_clk_get(dev, id, clk_get, clk_prepare, clk_unprepare);
}

struct clk *devm_clk_get_enabled(struct device *dev, const char *id)
{
    return __devm_clk_get(dev, id, clk_get, clk_prepare_enable, clk_disable_unprepare);
}

struct clk *devm_clk_get_optional(struct device *dev, const char *id)
{
    return __devm_clk_get(dev, id, clk_get_optional, nullptr, nullptr);
}

struct clk *devm_clk_get_optional_prepared(struct device *dev, const char *id)
{
    return __devm_clk_get(dev, id, clk_get_optional, clk_prepare, clk_unprepare);
}

struct clk *devm_clk_get_optional_enabled(struct device *dev, const char *id)
{
    return __devm_clk_get(dev, id, clk_get_optional, clk_prepare_enable, clk_disable_unprepare);
}

static int devm_clk_match(struct device *dev, void *res, void *data)
{
    auto *state = static_cast<struct devm_clk_state *>(res);
    if (WARN_ON(!state || !state->clk))
        return 0;
    return state->clk == data;
}

void devm_clk_put(struct device *dev, struct clk *clk)
{
    WARN_ON(devres_release(dev, devm_clk_state_release, devm_clk_match, clk));
}

struct clk *devm_get_clk_from_child(struct device *dev, struct device_node *np, const char *con_id)
{
    auto *state = static_cast<struct devm_clk_state *>(devres_alloc(devm_clk_state_release, sizeof(struct devm_clk_state), GFP_KERNEL));
    if (!state)
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    struct clk *clk = of_clk_get_by_name(np, con_id);
    if (!IS_ERR(clk)) {
        state->clk = clk;
        devres_add(dev, state);
    } else {
        devres_free(state);
    }
    return clk;
}

static int __clk_bulk_get(struct device *dev, int num_clks, struct clk_bulk_data *clks, bool optional)
{
    int ret;
    int i;

    for (i = 0; i < num_clks; i++)
        clks[i].clk = nullptr;
    for (i = 0; i < num_clks; i++) {
        clks[i].clk = clk_get(dev, clks[i].id);
        if (IS_ERR(clks[i].clk)) {
            ret = (int)PTR_ERR(clks[i].clk);
            clks[i].clk = nullptr;
            if (ret == -ENOENT && optional)
                continue;
            dev_err_probe(dev, ret, "Failed to get clk '%s'\n", clks[i].id);
            goto err;
        }
    }
    return 0;
err:
    clk_bulk_put(i, clks);
    return ret;
}

int clk_bulk_get(struct device *dev, int num_clks, struct clk_bulk_data *clks)
{
    return __clk_bulk_get(dev, num_clks, clks, false);
}

int clk_bulk_get_optional(struct device *dev, int num_clks, struct clk_bulk_data *clks)
{
    return __clk_bulk_get(dev, num_clks, clks, true);
}

void clk_bulk_put(int num_clks, struct clk_bulk_data *clks)
{
    while (--num_clks >= 0) {
        clk_put(clks[num_clks].clk);
        clks[num_clks].clk = nullptr;
    }
}

static int of_clk_bulk_get(struct device_node *np, int num_clks, struct clk_bulk_data *clks)
{
    int ret;
    int i;

    for (i = 0; i < num_clks; i++) {
        clks[i].id = nullptr;
        clks[i].clk = nullptr;
    }
    for (i = 0; i < num_clks; i++) {
        of_property_read_string_index(np, "clock-names", i, &clks[i].id);
        clks[i].clk = of_clk_get(np, i);
        if (IS_ERR(clks[i].clk)) {
            ret = (int)PTR_ERR(clks[i].clk);
            pr_err("%pOF: Failed to get clk index: %d ret: %d\n", np, i, ret);
            clks[i].clk = nullptr;
            goto err;
        }
    }
    return 0;
err:
    clk_bulk_put(i, clks);
    return ret;
}

int clk_bulk_get_all(struct device *dev, struct clk_bulk_data **clks)
{
    struct device_node *np = dev_of_node(dev);

    if (!np)
        return 0;
    int num_clks = (int)of_clk_get_parent_count(np);
    if (!num_clks)
        return 0;
    auto *clk_bulk = static_cast<struct clk_bulk_data *>(kmalloc_array((size_t)num_clks, sizeof(struct clk_bulk_data), GFP_KERNEL));
    if (!clk_bulk)
        return -ENOMEM;
    int ret = of_clk_bulk_get(np, num_clks, clk_bulk);
    if (ret) {
        kfree(clk_bulk);
        return ret;
    }
    *clks = clk_bulk;
    return num_clks;
}

void clk_bulk_put_all(int num_clks, struct clk_bulk_data *clks)
{
    if (IS_ERR_OR_NULL(clks))
        return;
    clk_bulk_put(num_clks, clks);
    kfree(clks);
}

void clk_bulk_unprepare(int num_clks, const struct clk_bulk_data *clks)
{
    while (--num_clks >= 0)
        clk_unprepare(clks[num_clks].clk);
}

int clk_bulk_prepare(int num_clks, const struct clk_bulk_data *clks)
{
    int ret;
    int i;

    for (i = 0; i < num_clks; i++) {
        ret = clk_prepare(clks[i].clk);
        if (ret) {
            pr_err("Failed to prepare clk '%s': %d\n", clks[i].id, ret);
            goto err;
        }
    }
    return 0;
err:
    clk_bulk_unprepare(i, clks);
    return ret;
}

void clk_bulk_disable(int num_clks, const struct clk_bulk_data *clks)
{
    while (--num_clks >= 0)
        clk_disable(clks[num_clks].clk);
}

int clk_bulk_enable(int num_clks, const struct clk_bulk_data *clks)
{
    int ret;
    int i;

    for (i = 0; i < num_clks; i++) {
        ret = clk_enable(clks[i].clk);
        if (ret) {
            pr_err("Failed to enable clk '%s': %d\n", clks[i].id, ret);
            goto err;
        }
    }
    return 0;
err:
    clk_bulk_disable(i, clks);
    return ret;
}

struct clk_bulk_devres {
    struct clk_bulk_data *clks;
    int num_clks;
};

static void devm_clk_bulk_release(struct device *dev, void *res)
{
    auto *devres = static_cast<struct clk_bulk_devres *>(res);
    clk_bulk_put(devres->num_clks, devres->clks);
}

static int __devm_clk_bulk_get(struct device *dev, int num_clks, struct clk_bulk_data *clks, bool optional)
{
    auto *devres = static_cast<struct clk_bulk_devres *>(devres_alloc(devm_clk_bulk_release, sizeof(struct clk_bulk_devres), GFP_KERNEL));
    if (!devres)
        return -ENOMEM;
    int ret = optional ? clk_bulk_get_optional(dev, num_clks, clks) : clk_bulk_get(dev, num_clks, clks);
    if (!ret) {
        devres->clks = clks;
        devres->num_clks = num_clks;
        devres_add(dev, devres);
    } else {
        devres_free(devres);
    }
    return ret;
}

int devm_clk_bulk_get(struct device *dev, int num_clks, struct clk_bulk_data *clks)
{
    return __devm_clk_bulk_get(dev, num_clks, clks, false);
}

int devm_clk_bulk_get_optional(struct device *dev, int num_clks, struct clk_bulk_data *clks)
{
    return __devm_clk_bulk_get(dev, num_clks, clks, true);
}

static void devm_clk_bulk_release_all(struct device *dev, void *res)
{
    auto *devres = static_cast<struct clk_bulk_devres *>(res);
    clk_bulk_put_all(devres->num_clks, devres->clks);
}

int devm_clk_bulk_get_all(struct device *dev, struct clk_bulk_data **clks)
{
    auto *devres = static_cast<struct clk_bulk_devres *>(devres_alloc(devm_clk_bulk_release_all, sizeof(struct clk_bulk_devres), GFP_KERNEL));
    if (!devres)
        return -ENOMEM;
    int ret = clk_bulk_get_all(dev, clks);
    if (ret > 0) {
        devres->clks = *clks;
        devres->num_clks = ret;
        devres_add(dev, devres);
    } else {
        devres_free(devres);
    }
    return ret;
}
