// What the network core needs of the rest of the kernel in these tests:
// one possible and online CPU, softirqs that are run by hand, and a device
// model that only counts object lifetimes.
#include <norix/netdevice.h>
#include <norix/cpumask.h>
#include <norix/device.h>
#include <norix/kobject.h>
#include <norix/interrupt.h>
#include <norix/srcu.h>
#include <norix/init.h>
#include <norix/ctype.h>
#include <norix/string.h>

int movable_zone;
struct net_device *blackhole_netdev;

void add_device_randomness(const void *buf, size_t len) {}
void raise_softirq_irqoff(unsigned int nr) {}
void __raise_softirq_irqoff(unsigned int nr) {}
const char *dev_driver_string(const struct device *dev) { return ""; }

// The embedded device carries the object's lifetime: its last put runs
// the release.
void device_initialize(struct device *dev) { kref_init(&dev->kobj.kref); }
struct kobject *kobject_get(struct kobject *kobj)
{
    kref_get(&kobj->kref);
    return kobj;
}
static void release_kobj(struct kref *kref)
{
    struct device *dev = container_of(container_of(kref, struct kobject, kref), struct device, kobj);
    dev->release(dev);
}
void kobject_put(struct kobject *kobj) { kref_put(&kobj->kref, release_kobj); }
void put_device(struct device *dev) { kobject_put(&dev->kobj); }

namespace {
struct OneCpu {
    OneCpu()
    {
        set_cpu_possible(0, true);
        set_cpu_online(0, true);
    }
} one_cpu;
} // namespace

// The notifier code's sleepable-RCU chains are not used by the network
// core; the system is past booting.
enum system_states system_state = SYSTEM_RUNNING;
void synchronize_srcu(struct srcu_struct *ssp) {}
int srcu_read_lock(struct srcu_struct *ssp) { return 0; }
void srcu_read_unlock(struct srcu_struct *ssp, int idx) {}
int init_srcu_struct(struct srcu_struct *ssp) { return 0; }
int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...) { return 0; }

ssize_t strscpy(char *dest, const char *src, size_t count)
{
    size_t len = strnlen(src, count);
    if (!count)
        return -E2BIG;
    if (len == count) {
        memcpy(dest, src, count - 1);
        dest[count - 1] = 0;
        return -E2BIG;
    }
    memcpy(dest, src, len + 1);
    return len;
}
char *skip_spaces(const char *str)
{
    while (isspace(*str))
        ++str;
    return (char *)str;
}
int skip_atoi(const char **s)
{
    int i = 0;
    while (isdigit(**s))
        i = i * 10 + *((*s)++) - '0';
    return i;
}
