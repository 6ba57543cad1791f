// The rest of the kernel as the device-model tests need it: start-up of
// sysfs and the device core once per process, and doubles for the VFS and
// interrupt calls the code under test makes but these tests never reach.
#include "base_env.h"
#include <norix/sysfs.h>
#include <norix/kernfs.h>
#include <norix/fs.h>
#include <norix/of.h>
#include <norix/of_irq.h>
#include <norix/workqueue.h>
#include <norix/srcu.h>
#include <norix/radix-tree.h>
#include <mutex>
#include "../../../drivers/base/base.h"

static void devices_init_for_test()
{
    ASSERT_EQ(devices_init(), 0);
    ASSERT_EQ(buses_init(), 0);
    ASSERT_EQ(classes_init(), 0);
    ASSERT_EQ(platform_bus_init(), 0);
}

std::string base_log()
{
    std::string in = host_take_log(), out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '\001' && i + 1 < in.size())
            i++;
        else
            out += in[i];
    }
    return out;
}

void BaseTest::SetUp()
{
    static std::once_flag once;
    std::call_once(once, [] {
        radix_tree_init();
        kernfs_init();
        ASSERT_EQ(sysfs_init(), 0);
        devices_init_for_test();
    });
    host_take_log();
}

// What the code under test calls in the rest of the kernel, for paths
// these tests do not take (mounted sysfs, devtmpfs, interrupts, mappings)
// or with host equivalents.
#include <norix/gfp.h>
#include <norix/timekeeping.h>
#include <norix/async.h>
#include <norix/irq.h>
#include <norix/ioport.h>
#include <norix/namei.h>
#include <norix/libfs.h>
#include <norix/uio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int devtmpfs_create_node(struct device *dev) { return 0; }
int devtmpfs_delete_node(struct device *dev) { return 0; }

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    void *p = aligned_alloc(4096, 4096u << order);
    if (p && (gfp_mask & __GFP_ZERO))
        memset(p, 0, 4096u << order);
    return reinterpret_cast<unsigned long>(p);
}
unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }
void free_pages(unsigned long addr, unsigned int order) { free(reinterpret_cast<void *>(addr)); }
size_t kmalloc_size_roundup(size_t size) { return size <= 64 ? 64 : size; }
bool is_kernel_rodata(unsigned long addr) { return false; }

void ktime_get_real_ts64(struct timespec64 *ts)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
}
void msleep(unsigned int msecs) { usleep(msecs * 1000); }

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
    func(data, 0);
    return 0;
}
void async_synchronize_full(void) {}

// Delayed work runs only when flushed: the deferred-probe time-out never fires.
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    return true;
}
bool cancel_delayed_work(struct delayed_work *dwork) { return false; }
void delayed_work_timer_fn(struct timer_list *t) {}

int of_irq_get(struct device_node *dev, int index) { return -EINVAL; }
int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq) { return -EINVAL; }
struct irq_data *irq_get_irq_data(unsigned int irq) { return nullptr; }
bool arch_match_cpu_phys_id(int cpu, u64 phys_id) { return (u64)cpu == phys_id; }
void *ioremap(phys_addr_t addr, size_t size) { return nullptr; }
void *devm_ioremap_resource(struct device *dev, const struct resource *res) { return ERR_PTR(-ENODEV); }
int console_set_on_cmdline;
int add_preferred_console(const char *name, short idx, char *options) { return 0; }
void get_random_bytes(void *buf, size_t len) { memset(buf, 0x5a, len); }
char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    size_t len = strnlen(s, max);
    char *p = static_cast<char *>(kmalloc(len + 1, gfp));
    if (p) {
        memcpy(p, s, len);
        p[len] = 0;
    }
    return p;
}

int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info, const char *fmt, va_list args)
{
    return vprintk(fmt, args);
}

// The VFS side of kernfs and sysfs: these tests drive nodes and open
// files without a super block.
extern const struct inode_operations kernfs_dir_iops;
const struct inode_operations kernfs_dir_iops = {};
extern const struct file_operations kernfs_dir_fops;
const struct file_operations kernfs_dir_fops = {};
int kernfs_get_tree(struct fs_context *fc) { return -ENODEV; }
void kernfs_free_fs_context(struct fs_context *fc) {}
void kernfs_kill_sb(struct super_block *sb) {}
const void *kernfs_super_ns(struct super_block *sb) { return nullptr; }
int register_filesystem(struct file_system_type *fs) { return 0; }
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) { return -ESPIPE; }
int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask) { return 0; }
struct inode *iget_locked(struct super_block *sb, unsigned long ino) { return nullptr; }
void unlock_new_inode(struct inode *inode) {}
void make_empty_dir_inode(struct inode *inode) {}
void set_nlink(struct inode *inode, unsigned int nlink) {}
void clear_inode(struct inode *inode) {}
void truncate_inode_pages_final(struct address_space *mapping) {}
int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr) { return 0; }
void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr) {}
void kfree_link(void *p) { kfree(p); }

// One-segment kernel-memory iterators are all these tests use.
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
                   size_t count)
{
    memset(i, 0, sizeof(*i));
    i->iter_type = ITER_KVEC;
    i->data_source = direction;
    i->kvec = kvec;
    i->nr_segs = nr_segs;
    i->count = count;
}
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
    bytes = min(bytes, i->count);
    memcpy(static_cast<char *>(i->kvec->iov_base) + i->iov_offset, addr, bytes);
    i->iov_offset += bytes;
    i->count -= bytes;
    return bytes;
}
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
    bytes = min(bytes, i->count);
    memcpy(addr, static_cast<char *>(i->kvec->iov_base) + i->iov_offset, bytes);
    i->iov_offset += bytes;
    i->count -= bytes;
    return bytes;
}

// Bus notifiers: nobody listens in these tests.
#include <norix/notifier.h>
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb) { return 0; }
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v) { return 0; }

#include <norix/cpumask.h>
struct cpumask __cpu_possible_mask = { { 1 } };
unsigned int nr_cpu_ids = 1;

// /sys/kernel: software nodes sit at the top of the tree here.
struct kobject *kernel_kobj;

// Device links: no reader walks the link lists concurrently here, and link
// frees wait on the unbound queue until a flush.
int srcu_read_lock(struct srcu_struct *ssp) { return 0; }
void srcu_read_unlock(struct srcu_struct *ssp, int idx) {}
void synchronize_srcu(struct srcu_struct *ssp) {}
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    return system_unbound_wq;
}

// No netlink sockets on the host: an event reaches no listener, which is
// a successful broadcast.
struct kobject;
struct kobj_uevent_env;
int kobject_uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env, const char *action_string,
                                 const char *devpath)
{
    return 0;
}
