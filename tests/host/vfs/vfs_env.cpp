// What the VFS tests need set up once per binary, as at boot, and the page
// cache calls the caches make, reduced to what these tests exercise.
#include <gtest/gtest.h>
#include <norix/xarray.h>
#include <norix/vmstat.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/mm.h>
#include <norix/timekeeping.h>
#include "vfs_fixture.h"
#include "../../../fs/internal.h"
#include "../../../fs/dcache_internal.h"

DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

// Pages are never cached by these tests.
void truncate_inode_pages_final(struct address_space *mapping) {}
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    unsigned long n = mapping->nrpages;
    mapping->nrpages = 0;
    return n;
}
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend) { return 0; }
void address_space_init_once(struct address_space *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    xa_init_flags(&mapping->i_pages, XA_FLAGS_LOCK_IRQ | XA_FLAGS_ACCOUNT);
    init_rwsem(&mapping->i_mmap_rwsem);
    init_rwsem(&mapping->invalidate_lock);
    spin_lock_init(&mapping->i_private_lock);
    INIT_LIST_HEAD(&mapping->i_private_list);
}
// No mounts exist in these tests: no dentry carries one to detach, and
// vfs_caches_init has no mount tree to set up.
void detach_mounts(struct dentry *dentry) {}
void mnt_init(void) {}

// The coarse clock stands still until a test moves it.
time64_t vfs_test_now = 1000;
void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
    ts->tv_sec = __atomic_load_n(&vfs_test_now, __ATOMIC_RELAXED);
    ts->tv_nsec = 0;
}
// The boot-time tables are sized by vfs_test_caches_init instead.
void *alloc_large_system_hash(const char *, unsigned long, unsigned long, int, int, unsigned int *, unsigned int *,
                              unsigned long, unsigned long)
{
    return nullptr;
}

// The file caches are the open-file tests' (vfs_caches_init is not run here).
void files_init(void) {}
void files_maxfiles_init(void) {}

void vfs_test_caches_init()
{
    static bool done;
    if (done)
        return;
    done = true;
    inode_hash_init_for_test(8);
    dcache_hash_init_for_test(8);
}

template <typename T> static long sum(T *v)
{
    long s = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        s += (long)*per_cpu_ptr(v, cpu);
    return s;
}
long nr_dentry_sum() { return sum(&nr_dentry); }
long nr_dentry_negative_sum() { return sum(&nr_dentry_negative); }
long nr_unused_inodes_sum() { return sum(&nr_unused); }

namespace {
struct VfsEnv : ::testing::Environment {
    void SetUp() override
    {
        radix_tree_init();
        vfs_test_caches_init();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new VfsEnv);
} // namespace

// Character devices: no device node is opened in these tests.
#include <norix/cdev.h>
extern const struct file_operations def_chr_fops;
__attribute__((weak)) const struct file_operations def_chr_fops = {};
__attribute__((weak)) void chrdev_init(void) {}
__attribute__((weak)) void cd_forget(struct inode *inode) {}
__attribute__((weak)) void cdev_put(struct cdev *p) {}
// The seq_file cache is not used by these tests.
__attribute__((weak)) void seq_file_init(void) {}
