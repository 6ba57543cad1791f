// /proc/sys/vm/drop_caches: discard clean page cache (1), reclaimable slab
// objects (2) or both (3) on demand; 4 silences the log line of later
// writes.
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/sysctl.h>
#include <norix/swap.h>
#include <norix/shrinker.h>
#include <norix/vmstat.h>
#include <norix/sched.h>
#include <norix/pid.h>
#include <norix/printk.h>
#include <norix/init.h>

static int sysctl_drop_caches;
static int stfu;

// The list lock is dropped for each inode's invalidation: the reference on
// the inode keeps it on the list, and the previous one is put only once the
// lock is released, as iput can sleep.
void drop_pagecache_sb(struct super_block *sb, void *unused)
{
    struct inode *inode, *toput_inode = nullptr;

    spin_lock(&sb->s_inode_list_lock);
    list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
        spin_lock(&inode->i_lock);
        if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
            (mapping_empty(inode->i_mapping) && !need_resched())) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&sb->s_inode_list_lock);

        invalidate_mapping_pages(inode->i_mapping, 0, (pgoff_t)-1);
        iput(toput_inode);
        toput_inode = inode;

        spin_lock(&sb->s_inode_list_lock);
    }
    spin_unlock(&sb->s_inode_list_lock);
    iput(toput_inode);
}

static int drop_caches_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *length,
                                      loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
    if (ret)
        return ret;
    if (write) {
        if (sysctl_drop_caches & 1) {
            lru_add_drain_all();
            iterate_supers(drop_pagecache_sb, nullptr);
            count_vm_event(DROP_PAGECACHE);
        }
        if (sysctl_drop_caches & 2) {
            drop_slab();
            count_vm_event(DROP_SLAB);
        }
        if (!stfu)
            pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current), sysctl_drop_caches);
        stfu |= sysctl_drop_caches & 4;
    }
    return 0;
}

static const struct ctl_table drop_caches_table[] = {
    {
        .procname = "drop_caches",
        .data = &sysctl_drop_caches,
        .maxlen = sizeof(int),
        .mode = 0200,
        .proc_handler = drop_caches_sysctl_handler,
        .extra1 = SYSCTL_ONE,
        .extra2 = SYSCTL_FOUR,
    },
};

static int __init init_vm_drop_caches_sysctls(void)
{
    register_sysctl_init("vm", drop_caches_table);
    return 0;
}
fs_initcall(init_vm_drop_caches_sysctls);
