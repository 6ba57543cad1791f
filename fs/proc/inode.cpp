// /proc inodes and the guards around every call into an entry's
// operations: callers count themselves in `in_use` so that removal can
// wait for them, and open files with a release operation are recorded so
// that removal can run their release exactly once.
#include "internal.h"
#include <norix/file.h>
#include <norix/rculist.h>
#include <norix/slab.h>
#include <norix/completion.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/namei.h>
#include <norix/mm.h>
#include <norix/pagemap.h>
#include <norix/libfs.h>
#include <norix/file.h>
#include <norix/rcupdate.h>
#include <norix/stat.h>
#include <norix/mnt_idmapping.h>

static struct kmem_cache *proc_inode_cachep;
static struct kmem_cache *pde_opener_cache;

static struct inode *proc_alloc_inode(struct super_block *sb)
{
    auto *ei = (struct proc_inode *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);
    if (!ei)
        return nullptr;
    ei->pid = nullptr;
    ei->fd = 0;
    ei->op.proc_get_link = nullptr;
    ei->pde = nullptr;
    ei->sysctl = nullptr;
    ei->sysctl_entry = nullptr;
    INIT_HLIST_NODE(&ei->sibling_inodes);
    ei->ns_ops = nullptr;
    return &ei->vfs_inode;
}

static void proc_free_inode(struct inode *inode) { kmem_cache_free(proc_inode_cachep, PROC_I(inode)); }

// Sysctl inodes are the sysctl code's to let go of.
__attribute__((weak)) void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head) {}

static void proc_evict_inode(struct inode *inode)
{
    struct proc_inode *ei = PROC_I(inode);
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);

    if (ei->pid)
        proc_pid_evict_inode(ei);

    struct proc_dir_entry *de = ei->pde;
    if (de) {
        pde_put(de);
        ei->pde = nullptr;
    }
    struct ctl_table_header *head = ei->sysctl;
    if (head) {
        ei->sysctl = nullptr;
        proc_sys_evict_inode(inode, head);
    }
}

static void init_once(void *foo)
{
    auto *ei = (struct proc_inode *)foo;
    inode_init_once(&ei->vfs_inode);
}

void __init proc_init_kmemcache(void)
{
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC, init_once);
    pde_opener_cache = kmem_cache_create("pde_opener", sizeof(struct pde_opener), 0, SLAB_ACCOUNT | SLAB_PANIC,
                                         nullptr);
    proc_dir_entry_cache = kmem_cache_create_usercopy("proc_dir_entry", sizeof(struct proc_dir_entry), 0,
                                                      SLAB_PANIC, offsetof(struct proc_dir_entry, inline_name),
                                                      PDE_NAME_INLINE_LEN, nullptr);
}

// Sysctl inodes' show in the mount's option list is the generic one.
int proc_show_options(struct seq_file *seq, struct dentry *root);

const struct super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .free_inode = proc_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .show_options = proc_show_options,
};

// ---- Use counting ----

bool use_pde(struct proc_dir_entry *pde)
{
    int v = atomic_read(&pde->in_use);
    do {
        if (v < 0)
            return false;
    } while (!atomic_try_cmpxchg(&pde->in_use, &v, v + 1));
    return true;
}

void unuse_pde(struct proc_dir_entry *pde)
{
    if (unlikely(atomic_dec_return(&pde->in_use) == PDE_BIAS))
        complete(pde->pde_unload_completion);
}

// Runs the release once; entered with pde_unload_lock held, left without.
static void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
    if (pdeo->closing) {
        // Somebody else is closing it: wait until they are done.
        DECLARE_COMPLETION_ONSTACK(c);
        pdeo->c = &c;
        spin_unlock(&pde->pde_unload_lock);
        wait_for_completion(&c);
        return;
    }
    pdeo->closing = true;
    spin_unlock(&pde->pde_unload_lock);
    struct file *file = pdeo->file;
    pde->proc_ops->proc_release(file_inode(file), file);
    spin_lock(&pde->pde_unload_lock);
    list_del(&pdeo->lh);
    struct completion *c = pdeo->c;
    spin_unlock(&pde->pde_unload_lock);
    if (unlikely(c))
        complete(c);
    kmem_cache_free(pde_opener_cache, pdeo);
}

void proc_entry_rundown(struct proc_dir_entry *de)
{
    DECLARE_COMPLETION_ONSTACK(c);
    de->pde_unload_completion = &c;
    if (atomic_add_return(PDE_BIAS, &de->in_use) != PDE_BIAS)
        wait_for_completion(&c);

    // No open can succeed from here on, so the list only shrinks.
    spin_lock(&de->pde_unload_lock);
    while (!list_empty(&de->pde_openers)) {
        struct pde_opener *p = list_first_entry(&de->pde_openers, struct pde_opener, lh);
        close_pdeo(de, p);
        spin_lock(&de->pde_unload_lock);
    }
    spin_unlock(&de->pde_unload_lock);
}

// ---- File operations of entries ----

template <typename R, typename F> static R pde_call(struct file *file, R removed, F &&call)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    if (pde_is_permanent(pde))
        return call(pde);
    if (!use_pde(pde))
        return removed;
    R rv = call(pde);
    unuse_pde(pde);
    return rv;
}

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
    return pde_call<loff_t>(file, -EINVAL,
                            [&](struct proc_dir_entry *pde) { return pde->proc_ops->proc_lseek(file, offset, whence); });
}

static ssize_t proc_reg_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
    return pde_call<ssize_t>(iocb->ki_filp, -EIO,
                             [&](struct proc_dir_entry *pde) { return pde->proc_ops->proc_read_iter(iocb, iter); });
}

static ssize_t proc_reg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    return pde_call<ssize_t>(file, -EIO, [&](struct proc_dir_entry *pde) -> ssize_t {
        if (!pde->proc_ops->proc_read)
            return -EIO;
        return pde->proc_ops->proc_read(file, buf, count, ppos);
    });
}

static ssize_t proc_reg_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    return pde_call<ssize_t>(file, -EIO, [&](struct proc_dir_entry *pde) -> ssize_t {
        if (!pde->proc_ops->proc_write)
            return -EIO;
        return pde->proc_ops->proc_write(file, buf, count, ppos);
    });
}

#define DEFAULT_POLLMASK 0x145U

static unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
    return pde_call<unsigned int>(file, DEFAULT_POLLMASK, [&](struct proc_dir_entry *pde) -> unsigned int {
        if (!pde->proc_ops->proc_poll)
            return DEFAULT_POLLMASK;
        return pde->proc_ops->proc_poll(file, pts);
    });
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return pde_call<long>(file, -ENOTTY, [&](struct proc_dir_entry *pde) -> long {
        if (!pde->proc_ops->proc_ioctl)
            return -ENOTTY;
        return pde->proc_ops->proc_ioctl(file, cmd, arg);
    });
}

static int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
    return pde_call<int>(file, -EIO, [&](struct proc_dir_entry *pde) -> int {
        if (!pde->proc_ops->proc_mmap)
            return -EIO;
        return pde->proc_ops->proc_mmap(file, vma);
    });
}

static unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr, unsigned long len,
                                                unsigned long pgoff, unsigned long flags)
{
    return pde_call<unsigned long>(file, (unsigned long)-EIO, [&](struct proc_dir_entry *pde) -> unsigned long {
        if (pde->proc_ops->proc_get_unmapped_area)
            return pde->proc_ops->proc_get_unmapped_area(file, orig_addr, len, pgoff, flags);
        if (current->mm && current->mm->get_unmapped_area)
            return current->mm->get_unmapped_area(file, orig_addr, len, pgoff, flags);
        return orig_addr;
    });
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *pde = PDE(inode);
    int rv = 0;

    if (!pde->proc_ops->proc_lseek)
        file->f_mode &= ~FMODE_LSEEK;

    if (pde_is_permanent(pde)) {
        if (pde->proc_ops->proc_open)
            rv = pde->proc_ops->proc_open(inode, file);
        return rv;
    }

    if (!use_pde(pde))
        return -ENOENT;

    int (*release)(struct inode *, struct file *) = pde->proc_ops->proc_release;
    struct pde_opener *pdeo = nullptr;
    if (release) {
        pdeo = (struct pde_opener *)kmem_cache_alloc(pde_opener_cache, GFP_KERNEL);
        if (!pdeo) {
            rv = -ENOMEM;
            goto out_unuse;
        }
    }
    if (pde->proc_ops->proc_open)
        rv = pde->proc_ops->proc_open(inode, file);
    if (release) {
        if (rv == 0) {
            pdeo->file = file;
            pdeo->closing = false;
            pdeo->c = nullptr;
            spin_lock(&pde->pde_unload_lock);
            list_add(&pdeo->lh, &pde->pde_openers);
            spin_unlock(&pde->pde_unload_lock);
        } else {
            kmem_cache_free(pde_opener_cache, pdeo);
        }
    }
out_unuse:
    unuse_pde(pde);
    return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *pde = PDE(inode);
    if (pde_is_permanent(pde)) {
        if (pde->proc_ops->proc_release)
            return pde->proc_ops->proc_release(inode, file);
        return 0;
    }
    spin_lock(&pde->pde_unload_lock);
    struct pde_opener *pdeo;
    list_for_each_entry(pdeo, &pde->pde_openers, lh) {
        if (pdeo->file == file) {
            close_pdeo(pde, pdeo);
            return 0;
        }
    }
    spin_unlock(&pde->pde_unload_lock);
    return 0;
}

static const struct file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

static const struct file_operations proc_iter_file_ops = {
    .llseek = proc_reg_llseek,
    .write = proc_reg_write,
    .read_iter = proc_reg_read_iter,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

// ---- Symbolic-link entries ----

static void proc_put_link(void *p) { unuse_pde((struct proc_dir_entry *)p); }

const char *proc_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
    struct proc_dir_entry *pde = PDE(inode);
    if (!use_pde(pde))
        return (const char *)ERR_PTR(-EINVAL);
    set_delayed_call(done, proc_put_link, pde);
    return (const char *)pde->data;
}

const struct inode_operations proc_link_inode_operations = {
    .get_link = proc_get_link,
};

// ---- Inodes of entries ----

// A directory's link count is the entry's, kept up to date by the tree.
int proc_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                        unsigned int query_flags)
{
    struct inode *inode = d_inode(path->dentry);
    struct proc_dir_entry *de = PDE(inode);
    if (de) {
        unsigned int nlink = READ_ONCE(de->nlink);
        if (nlink > 0)
            set_nlink(inode, nlink);
    }
    generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
    return 0;
}



struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
    struct inode *inode = new_inode(sb);
    if (!inode) {
        pde_put(de);
        return nullptr;
    }
    inode->i_private = de->data;
    inode->i_ino = de->low_ino;
    simple_inode_init_ts(inode);
    PROC_I(inode)->pde = de;
    if (S_ISDIR(de->mode) && !de->proc_iops) {
        make_empty_dir_inode(inode);
        return inode;
    }
    if (de->mode) {
        inode->i_mode = de->mode;
        inode->i_uid = de->uid;
        inode->i_gid = de->gid;
    }
    if (de->size)
        inode->i_size = de->size;
    if (de->nlink)
        set_nlink(inode, de->nlink);

    if (S_ISREG(inode->i_mode)) {
        inode->i_op = de->proc_iops;
        inode->i_fop = de->proc_ops->proc_read_iter ? &proc_iter_file_ops : &proc_reg_file_ops;
    } else if (S_ISDIR(inode->i_mode)) {
        inode->i_op = de->proc_iops;
        inode->i_fop = de->proc_dir_ops;
    } else if (S_ISLNK(inode->i_mode)) {
        inode->i_op = de->proc_iops;
        inode->i_fop = nullptr;
    } else {
        BUG();
    }
    return inode;
}

// ---- Invalidation of a reaped process's directories ----

void proc_invalidate_siblings_dcache(struct hlist_head *inodes, spinlock_t *lock)
{
    struct super_block *old_sb = nullptr;

    rcu_read_lock();
    while (true) {
        struct hlist_node *node = hlist_first_rcu(inodes);
        if (!node)
            break;
        struct proc_inode *ei = hlist_entry(node, struct proc_inode, sibling_inodes);
        spin_lock(lock);
        hlist_del_init_rcu(&ei->sibling_inodes);
        spin_unlock(lock);

        struct inode *inode = &ei->vfs_inode;
        struct super_block *sb = inode->i_sb;
        if (sb != old_sb && !atomic_inc_not_zero(&sb->s_active))
            continue;
        inode = igrab(inode);
        rcu_read_unlock();
        if (sb != old_sb) {
            if (old_sb)
                deactivate_super(old_sb);
            old_sb = sb;
        }
        if (unlikely(!inode)) {
            rcu_read_lock();
            continue;
        }
        if (S_ISDIR(inode->i_mode)) {
            struct dentry *dir = d_find_any_alias(inode);
            while (dir) {
                d_invalidate(dir);
                dput(dir);
                dir = d_find_any_alias(inode);
                // A directory has one alias; stop once it is unhashed.
                if (dir && d_unhashed(dir)) {
                    dput(dir);
                    break;
                }
            }
        } else {
            struct dentry *dentry = d_find_alias(inode);
            if (dentry) {
                d_invalidate(dentry);
                dput(dentry);
            }
        }
        iput(inode);
        rcu_read_lock();
    }
    rcu_read_unlock();
    if (old_sb)
        deactivate_super(old_sb);
}
