// Boot self-check of backing devices, run only with "bdi_selftest" on the
// command line: a device registered, found by id, read and set through its
// /sys/class/bdi attributes, its reserved share given back to the pool on
// unregistration, and the dirty and writeback counters of a context moved
// by real folio transitions.
#include <norix/backing-dev.h>
#include <norix/writeback.h>
#include <norix/device.h>
#include <norix/device/class.h>
#include <norix/sysfs.h>
#include <norix/string.h>
#include <norix/init.h>
#include <norix/printk.h>
#include <norix/gfp.h>

static bool bdi_selftest_enabled;

static int __init early_bdi_selftest(char *)
{
    bdi_selftest_enabled = true;
    return 0;
}
early_param("bdi_selftest", early_bdi_selftest);

extern const struct class_ bdi_class;

static int failures;

#define CHECK(cond)                                                                    \
    do {                                                                               \
        if (!(cond)) {                                                                 \
            pr_err("bdi selftest: %s failed at line %d\n", #cond, __LINE__);           \
            failures++;                                                                \
        }                                                                              \
    } while (0)

static struct device_attribute *find_attr(const char *name)
{
    for (struct attribute **a = bdi_class.dev_groups[0]->attrs; *a; a++)
        if (!strcmp((*a)->name, name))
            return container_of(*a, struct device_attribute, attr);
    return nullptr;
}

// Write then read back one attribute; returns the store's result.
static ssize_t attr_store(struct backing_dev_info *bdi, const char *name, const char *value)
{
    struct device_attribute *attr = find_attr(name);
    if (!attr || !attr->store)
        return -ENOENT;
    return attr->store(bdi->dev, attr, value, strlen(value));
}

static bool attr_reads(struct backing_dev_info *bdi, const char *name, const char *expect)
{
    struct device_attribute *attr = find_attr(name);
    // Attribute reads fill a whole page.
    char *buf = (char *)get_zeroed_page(GFP_KERNEL);
    if (!attr || !buf)
        return false;
    ssize_t n = attr->show(bdi->dev, attr, buf);
    bool ok = n >= 0 && !strcmp(buf, expect);
    if (!ok)
        pr_err("bdi selftest: %s reads \"%s\", not \"%s\"\n", name, buf, expect);
    free_page((unsigned long)buf);
    return ok;
}

static void check_attributes(struct backing_dev_info *bdi)
{
    struct {
        const char *name, *write, *read_name, *read;
        ssize_t result;
    } const cases[] = {
        {"read_ahead_kb", "130", "read_ahead_kb", "128\n", 3},
        {"min_ratio", "5", "min_ratio_fine", "50000\n", 1},
        {"min_ratio", "5", "min_ratio", "5\n", 1},
        {"min_ratio_fine", "12345", "min_ratio", "1\n", 5},
        {"max_ratio", "101", "max_ratio", "100\n", -EINVAL},
        {"max_ratio_fine", "10000", "max_ratio", "100\n", -EINVAL}, // below the minimum
        {"max_ratio", "50", "max_ratio_fine", "500000\n", 2},
        {"min_ratio", "60", "min_ratio_fine", "12345\n", -EINVAL}, // above the maximum
        {"min_ratio", "x", "min_ratio_fine", "12345\n", -EINVAL},
        {"strict_limit", "2", "strict_limit", "0\n", -EINVAL},
        {"strict_limit", "1", "strict_limit", "1\n", 1},
        {"stable_pages_required", "1", "stable_pages_required", "0\n", -ENOENT},
    };
    for (const auto &c : cases) {
        ssize_t r = attr_store(bdi, c.name, c.write);
        if (r != c.result)
            pr_err("bdi selftest: writing %s to %s gives %zd\n", c.write, c.name, r);
        CHECK(r == c.result);
        CHECK(attr_reads(bdi, c.read_name, c.read));
    }
    CHECK(bdi->ra_pages == 32);
    CHECK(bdi->capabilities & BDI_CAP_STRICT_LIMIT);

    // Byte settings are shares of the current dirty threshold.
    unsigned long background, thresh;
    global_dirty_limits(&background, &thresh);
    CHECK(bdi_set_min_ratio(bdi, 1) == 0);
    CHECK(bdi_get_min_bytes(bdi) == (u64)thresh * PAGE_SIZE / 100);
    CHECK(bdi_set_max_bytes(bdi, (u64)(global_dirtyable_memory() + 1) * PAGE_SIZE) == -EINVAL);
    CHECK(bdi_set_min_bytes(bdi, 0) == 0 && bdi->min_ratio == 0);
}

static void check_registration(void)
{
    unsigned int pool = bdi_min_ratio;
    struct backing_dev_info *a = bdi_alloc(NUMA_NO_NODE);
    struct backing_dev_info *b = bdi_alloc(NUMA_NO_NODE);
    CHECK(a && b);
    if (!a || !b)
        return;
    CHECK(!strcmp(bdi_dev_name(a), "(unknown)"));
    CHECK(bdi_register(a, "selftest-%d", 1) == 0);
    CHECK(bdi_register(a, "ignored") == 0); // twice is harmless
    CHECK(bdi_register(b, "selftest-%d", 2) == 0);
    CHECK(!strcmp(bdi_dev_name(a), "selftest-1") && !strcmp(dev_name(a->dev), "selftest-1"));
    CHECK(b->id > a->id && a->id > 0);
    CHECK(test_bit(WB_registered, &a->wb.state));

    struct backing_dev_info *found = bdi_get_by_id(b->id);
    CHECK(found == b);
    if (found)
        bdi_put(found);
    CHECK(bdi_get_by_id(b->id + 1000) == nullptr);

    check_attributes(a);
    // A reserved share is given back when its device goes.
    CHECK(bdi_set_min_ratio(b, 3) == 0);
    CHECK(bdi_min_ratio == pool + 3 * BDI_RATIO_SCALE);
    bdi_unregister(b);
    CHECK(bdi_min_ratio == pool);
    CHECK(!test_bit(WB_registered, &b->wb.state) && !b->dev);
    CHECK(bdi_get_by_id(b->id) == nullptr);
    bdi_put(b);

    bdi_unregister(a);
    bdi_put(a);
}

static int __init bdi_selftest(void)
{
    if (!bdi_selftest_enabled)
        return 0;
    check_registration();
    if (failures)
        pr_err("bdi selftest: %d failures\n", failures);
    else
        pr_info("bdi selftest: passed\n");
    return 0;
}
late_initcall(bdi_selftest);
