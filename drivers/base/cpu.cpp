// CPU devices: the "cpu" system subsystem with one device per processor,
// its root files (CPU lists, module alias, vulnerabilities), and the
// "container" subsystem.
#include "base.h"
#include <norix/cpu.h>
#include <norix/of.h>
#include <norix/of_device.h>
#include <norix/percpu.h>
#include <norix/slab.h>
#include <norix/delay.h>
#include <norix/timer.h>
#include <norix/panic.h>
#include <norix/sprintf.h>
#include <norix/string.h>
#include <norix/bug.h>
#include <norix/init.h>
#include <norix/sched/isolation.h>

extern char elf_platform[];
extern unsigned int elf_hwcap;
extern unsigned int elf_hwcap2;

static DEFINE_PER_CPU(struct device *, cpu_sys_devices);

static int cpu_subsys_match(struct device *dev, const struct device_driver *drv)
{
    // No driver ever binds to a CPU.
    return 0;
}

static int cpu_subsys_online(struct device *dev)
{
    int cpu = (int)dev->id;
    int retries = 0;
    int ret;

    // A busy hotplug is retried after 20, 40, 80, 160 and 320 ms.
    for (;;) {
        ret = cpu_up((unsigned int)cpu, CPUHP_ONLINE);
        if (ret != -EBUSY || retries >= 5)
            break;
        msleep(20u << retries);
        retries++;
    }
    return ret;
}

static int cpu_subsys_offline(struct device *dev) { return cpu_down(dev->id); }

static ssize_t print_cpu_modalias(struct device *dev, struct device_attribute *attr, char *buf)
{
    int len = 0;

    len += sysfs_emit_at(buf, len, "cpu:type:%s:feature:", elf_platform);
    for (unsigned int i = 0; i < 64; i++) {
        unsigned int word = i < 32 ? elf_hwcap : elf_hwcap2;
        if (!(word & (1u << (i % 32))))
            continue;
        if (len + 7 >= (int)PAGE_SIZE) {
            WARN(1, "CPU features overflow page\n");
            break;
        }
        len += sysfs_emit_at(buf, len, ",%04X", i);
    }
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}

static int cpu_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
    char *buf = static_cast<char *>(reinterpret_cast<void *>(get_zeroed_page(GFP_KERNEL)));
    if (buf) {
        print_cpu_modalias(nullptr, nullptr, buf);
        add_uevent_var(env, "MODALIAS=%s", buf);
        free_page(reinterpret_cast<unsigned long>(buf));
    }
    return 0;
}

const struct bus_type cpu_subsys = {
    .name = "cpu",
    .dev_name = "cpu",
    .match = cpu_subsys_match,
    .uevent = cpu_uevent,
    .online = cpu_subsys_online,
    .offline = cpu_subsys_offline,
};

static void cpu_device_release(struct device *dev)
{
    // CPU devices live in the architecture's per-CPU records.
}

int register_cpu(struct cpu *cpu, int num)
{
    int error;

    cpu->node_id = 0;
    memset(&cpu->dev, 0x00, sizeof(struct device));
    cpu->dev.id = (u32)num;
    cpu->dev.bus = &cpu_subsys;
    cpu->dev.release = cpu_device_release;
    cpu->dev.offline_disabled = !cpu->hotpluggable;
    cpu->dev.offline = !cpu_online((unsigned int)num);
    cpu->dev.of_node = of_get_cpu_node(num, nullptr);
    cpu->dev.groups = nullptr;
    error = device_register(&cpu->dev);
    if (error) {
        put_device(&cpu->dev);
        return error;
    }
    per_cpu(cpu_sys_devices, num) = &cpu->dev;
    return 0;
}

void unregister_cpu(struct cpu *cpu)
{
    int logical_cpu = (int)cpu->dev.id;

    device_unregister(&cpu->dev);
    per_cpu(cpu_sys_devices, logical_cpu) = nullptr;
}

struct device *get_cpu_device(unsigned int cpu)
{
    if (cpu < nr_cpu_ids && cpu_possible(cpu))
        return per_cpu(cpu_sys_devices, cpu);
    return nullptr;
}

bool cpu_is_hotpluggable(unsigned int cpu)
{
    struct device *dev = get_cpu_device(cpu);
    return dev && container_of(dev, struct cpu, dev)->hotpluggable;
}

static void device_create_release(struct device *dev) { kfree(dev); }

struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
                                 const char *fmt, ...)
{
    va_list vargs;
    int retval = -ENOMEM;

    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    if (!dev)
        goto error;
    device_initialize(dev);
    dev->parent = parent;
    dev->groups = groups;
    dev->release = device_create_release;
    dev->power.no_pm = true;
    dev_set_drvdata(dev, drvdata);

    va_start(vargs, fmt);
    retval = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
    va_end(vargs);
    if (retval)
        goto error;
    retval = device_add(dev);
    if (retval)
        goto error;
    return dev;
error:
    put_device(dev);
    return static_cast<struct device *>(ERR_PTR(retval));
}

struct cpu_attr {
    struct device_attribute attr;
    const struct cpumask *const map;
};

static ssize_t show_cpus_attr(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct cpu_attr *ca = container_of(attr, struct cpu_attr, attr);
    return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(ca->map));
}

#define _CPU_ATTR(name, map) { __ATTR(name, 0444, show_cpus_attr, nullptr), map }

static struct cpu_attr cpu_attrs[] = {
    _CPU_ATTR(online, &__cpu_online_mask),
    _CPU_ATTR(possible, &__cpu_possible_mask),
    _CPU_ATTR(present, &__cpu_present_mask),
};

static ssize_t print_cpus_kernel_max(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "%d\n", NR_CPUS - 1);
}
static DEVICE_ATTR(kernel_max, 0444, print_cpus_kernel_max, nullptr);

static ssize_t print_cpus_offline(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct cpumask offline;

    cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
    int len = sysfs_emit(buf, "%*pbl", cpumask_pr_args(&offline));
    len += sysfs_emit_at(buf, len, "\n");
    return len;
}
static DEVICE_ATTR(offline, 0444, print_cpus_offline, nullptr);

static ssize_t print_cpus_isolated(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct cpumask isolated;

    cpumask_andnot(&isolated, cpu_possible_mask, housekeeping_cpumask(HK_TYPE_DOMAIN));
    return sysfs_emit(buf, "%*pbl\n", cpumask_pr_args(&isolated));
}
static DEVICE_ATTR(isolated, 0444, print_cpus_isolated, nullptr);

static DEVICE_ATTR(modalias, 0444, print_cpu_modalias, nullptr);

static struct attribute *cpu_root_attrs[] = {
    &cpu_attrs[0].attr.attr,
    &cpu_attrs[1].attr.attr,
    &cpu_attrs[2].attr.attr,
    &dev_attr_kernel_max.attr,
    &dev_attr_offline.attr,
    &dev_attr_isolated.attr,
    &dev_attr_modalias.attr,
    nullptr,
};

static const struct attribute_group cpu_root_attr_group = {
    .attrs = cpu_root_attrs,
};

static const struct attribute_group *cpu_root_attr_groups[] = {
    &cpu_root_attr_group,
    nullptr,
};

static ssize_t cpu_show_not_affected(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sysfs_emit(buf, "Not affected\n");
}

__weak ssize_t cpu_show_spectre_v1(struct device *dev, struct device_attribute *attr, char *buf)
{
    return cpu_show_not_affected(dev, attr, buf);
}

__weak ssize_t cpu_show_spectre_v2(struct device *dev, struct device_attribute *attr, char *buf)
{
    return cpu_show_not_affected(dev, attr, buf);
}

static DEVICE_ATTR(meltdown, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(spectre_v1, 0444, cpu_show_spectre_v1, nullptr);
static DEVICE_ATTR(spectre_v2, 0444, cpu_show_spectre_v2, nullptr);
static DEVICE_ATTR(spec_store_bypass, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(l1tf, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(mds, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(tsx_async_abort, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(itlb_multihit, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(srbds, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(mmio_stale_data, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(retbleed, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(spec_rstack_overflow, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(gather_data_sampling, 0444, cpu_show_not_affected, nullptr);
static DEVICE_ATTR(reg_file_data_sampling, 0444, cpu_show_not_affected, nullptr);

static struct attribute *cpu_root_vulnerabilities_attrs[] = {
    &dev_attr_meltdown.attr,
    &dev_attr_spectre_v1.attr,
    &dev_attr_spectre_v2.attr,
    &dev_attr_spec_store_bypass.attr,
    &dev_attr_l1tf.attr,
    &dev_attr_mds.attr,
    &dev_attr_tsx_async_abort.attr,
    &dev_attr_itlb_multihit.attr,
    &dev_attr_srbds.attr,
    &dev_attr_mmio_stale_data.attr,
    &dev_attr_retbleed.attr,
    &dev_attr_spec_rstack_overflow.attr,
    &dev_attr_gather_data_sampling.attr,
    &dev_attr_reg_file_data_sampling.attr,
    nullptr,
};

static const struct attribute_group cpu_root_vulnerabilities_group = {
    .name = "vulnerabilities",
    .attrs = cpu_root_vulnerabilities_attrs,
};

void __init cpu_dev_init(void)
{
    if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
        panic("Failed to register CPU subsystem");

    struct device *dev_root = bus_get_dev_root(&cpu_subsys);
    if (dev_root) {
        if (sysfs_create_group(&dev_root->kobj, &cpu_root_vulnerabilities_group))
            pr_err("Unable to register CPU vulnerabilities\n");
        put_device(dev_root);
    }
}

static int container_offline(struct device *dev)
{
    // Container devices have no offline callback in this system.
    return 0;
}

static int trivial_online(struct device *dev) { return 0; }

static const struct bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = trivial_online,
    .offline = container_offline,
};

void __init container_dev_init(void)
{
    int ret = subsys_system_register(&container_subsys, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", __func__, ret);
}
