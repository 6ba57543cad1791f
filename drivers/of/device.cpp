// Device-tree device helpers: matching a device's node against a driver's
// table, its module alias and OF_* uevent variables, and DMA set-up.
#define pr_fmt(fmt) "OF: " fmt

#include <norix/of_device.h>
#include <norix/of_address.h>
#include <norix/device.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/slab.h>
#include <norix/mutex.h>
#include <norix/of_fdt.h>
#include <norix/cpumask.h>

extern struct mutex of_mutex;

const struct of_device_id *of_match_device(const struct of_device_id *matches, const struct device *dev)
{
    if (!matches || !dev->of_node || dev->of_node_reused)
        return nullptr;
    return of_match_node(matches, dev->of_node);
}

const void *of_device_get_match_data(const struct device *dev)
{
    if (!dev->driver)
        return nullptr;
    const struct of_device_id *match = of_match_device(dev->driver->of_match_table, dev);
    return match ? match->data : nullptr;
}

ssize_t of_modalias(const struct device_node *np, char *str, ssize_t len)
{
    const char *compat;
    char *c;
    struct property *p;
    ssize_t csize;
    ssize_t tsize;

    // A length with no buffer only measures.
    if ((!str && len) || len < 0)
        return -EINVAL;

    csize = snprintf(str, (size_t)len, "of:N%pOFn%c%s", np, 'T', of_node_get_device_type(np));
    tsize = csize;
    if (csize >= len)
        csize = len > 0 ? len - 1 : 0;
    len -= csize;
    str += csize;

    p = of_find_property(np, "compatible", nullptr);
    for (compat = p ? static_cast<const char *>(p->value) : nullptr; compat;
         compat = of_prop_next_string(p, compat)) {
        csize = (ssize_t)strlen(compat) + 1;
        tsize += csize;
        if (csize >= len)
            continue;
        csize = snprintf(str, (size_t)len, "C%s", compat);
        for (c = str; c;) {
            c = strchr(c, ' ');
            if (c)
                *c++ = '_';
        }
        len -= csize;
        str += csize;
    }
    return tsize;
}

ssize_t of_device_modalias(struct device *dev, char *str, ssize_t len)
{
    if (!dev || !dev->of_node || dev->of_node_reused)
        return -ENODEV;
    ssize_t sl = of_modalias(dev->of_node, str, len - 2);
    if (sl < 0)
        return sl;
    if (sl > len - 2)
        return -ENOMEM;
    str[sl++] = '\n';
    str[sl] = 0;
    return sl;
}

void of_device_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
    const char *compat, *type;
    struct alias_prop *app;
    struct property *p;
    int seen = 0;

    if (!dev || !dev->of_node)
        return;
    add_uevent_var(env, "OF_NAME=%pOFn", dev->of_node);
    add_uevent_var(env, "OF_FULLNAME=%pOF", dev->of_node);
    type = of_node_get_device_type(dev->of_node);
    if (type)
        add_uevent_var(env, "OF_TYPE=%s", type);

    p = of_find_property(dev->of_node, "compatible", nullptr);
    for (compat = p ? static_cast<const char *>(p->value) : nullptr; compat;
         compat = of_prop_next_string(p, compat)) {
        add_uevent_var(env, "OF_COMPATIBLE_%d=%s", seen, compat);
        seen++;
    }
    add_uevent_var(env, "OF_COMPATIBLE_N=%d", seen);

    seen = 0;
    mutex_lock(&of_mutex);
    list_for_each_entry(app, &aliases_lookup, link) {
        if (dev->of_node == app->np) {
            add_uevent_var(env, "OF_ALIAS_%d=%s", seen, app->alias);
            seen++;
        }
    }
    mutex_unlock(&of_mutex);
}

int of_device_uevent_modalias(const struct device *dev, struct kobj_uevent_env *env)
{
    if ((!dev) || (!dev->of_node) || dev->of_node_reused)
        return -ENODEV;
    if (add_uevent_var(env, "MODALIAS="))
        return -ENOMEM;
    // The alias is written straight after "MODALIAS=", over its NUL.
    ssize_t sl = of_modalias(dev->of_node, &env->buf[env->buflen - 1], (ssize_t)sizeof(env->buf) - env->buflen);
    if (sl < 0)
        return (int)sl;
    if (sl >= (ssize_t)sizeof(env->buf) - env->buflen)
        return -ENOMEM;
    env->buflen += (int)sl;
    return 0;
}

int of_dma_configure_id(struct device *dev, struct device_node *np, bool force_dma, const u32 *id)
{
    const struct bus_dma_region *map = nullptr;
    struct device_node *bus_np;
    u64 dma_start = 0;
    u64 mask, end, size = 0;
    int ret;

    if (np == dev->of_node)
        bus_np = __of_get_dma_parent(np);
    else
        bus_np = of_node_get(np);

    ret = of_dma_get_range(bus_np, &map);
    of_node_put(bus_np);
    if (ret < 0) {
        // Without "dma-ranges" the masks stay as the bus set them.
        if (!force_dma)
            return ret == -ENODEV ? 0 : ret;
    } else {
        const struct bus_dma_region *r = map;
        u64 dma_end = 0;

        for (dma_start = ~(u64)0; r->size; r++) {
            if (r->dma_start < dma_start)
                dma_start = r->dma_start;
            if (r->dma_start + r->size > dma_end)
                dma_end = r->dma_start + r->size;
        }
        size = dma_end - dma_start;
        if (size & 1) {
            dev_warn(dev, "Invalid size 0x%llx for dma-range(s)\n", (unsigned long long)size);
            size = size + 1;
        }
        if (!size) {
            dev_err(dev, "Adjusted size 0x%llx invalid\n", (unsigned long long)size);
            kfree(map);
            return -EINVAL;
        }
    }

    if (!dev->dma_mask) {
        dev_warn(dev, "DMA mask not set\n");
        dev->dma_mask = &dev->coherent_dma_mask;
    }
    if (!size && dev->coherent_dma_mask)
        size = max(dev->coherent_dma_mask, dev->coherent_dma_mask + 1);
    else if (!size)
        size = 1ULL << 32;

    end = dma_start + size - 1;
    mask = end ? (~0ULL >> __builtin_clzll(end)) : 0;
    dev->coherent_dma_mask &= mask;
    *dev->dma_mask &= mask;
    if (!ret) {
        dev->bus_dma_limit = end;
        dev->dma_range_map = map;
    }

    bool coherent = of_dma_is_coherent(np);
    dev_dbg(dev, "device is%sdma coherent\n", coherent ? " " : " not ");
    dev_dbg(dev, "device is%sbehind an iommu\n", " not ");
    dev->dma_coherent = coherent;
    return 0;
}


static bool __of_find_n_match_cpu_property(struct device_node *cpun, const char *prop_name, int cpu,
                                           unsigned int *thread)
{
    const __be32 *cell;
    int ac, prop_len, tid;
    u64 hwid;

    ac = of_n_addr_cells(cpun);
    cell = static_cast<const __be32 *>(of_get_property(cpun, prop_name, &prop_len));
    if (!cell && !ac && arch_match_cpu_phys_id(cpu, 0))
        return true;
    if (!cell || !ac)
        return false;
    prop_len /= (int)sizeof(*cell) * ac;
    for (tid = 0; tid < prop_len; tid++) {
        hwid = of_read_number(cell, ac);
        if (arch_match_cpu_phys_id(cpu, hwid)) {
            if (thread)
                *thread = (unsigned int)tid;
            return true;
        }
        cell += ac;
    }
    return false;
}

bool arch_find_n_match_cpu_physical_id(struct device_node *cpun, int cpu, unsigned int *thread)
{
    return __of_find_n_match_cpu_property(cpun, "reg", cpu, thread);
}

struct device_node *of_get_cpu_node(int cpu, unsigned int *thread)
{
    struct device_node *cpun;

    for (cpun = of_get_next_cpu_node(nullptr); cpun; cpun = of_get_next_cpu_node(cpun))
        if (arch_find_n_match_cpu_physical_id(cpun, cpu, thread))
            return cpun;
    return nullptr;
}

int of_cpu_node_to_id(struct device_node *cpu_node)
{
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        struct device_node *np = of_get_cpu_node((int)cpu, nullptr);
        bool found = (cpu_node == np);
        of_node_put(np);
        if (found)
            return (int)cpu;
    }
    return -ENODEV;
}

u64 of_get_cpu_hwid(struct device_node *cpun, unsigned int thread)
{
    const __be32 *cell;
    int ac, len;

    ac = of_n_addr_cells(cpun);
    cell = static_cast<const __be32 *>(of_get_property(cpun, "reg", &len));
    if (!cell || !ac || ((int)sizeof(*cell) * ac * (int)(thread + 1)) > len)
        return ~0ULL;
    cell += ac * (int)thread;
    return of_read_number(cell, ac);
}
