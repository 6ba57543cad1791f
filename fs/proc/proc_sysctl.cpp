// /proc/sys: the sysctl registry as procfs directories, files and links,
// with inodes made on demand, access checked against the entries' modes,
// the entries' handlers run on every read and write, and "sysctl." boot
// settings written through these files.
#include "internal.h"
#include <norix/sysctl.h>
#include <norix/proc_fs.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/namei.h>
#include <norix/libfs.h>
#include <norix/dcache.h>
#include <norix/uio.h>
#include <norix/poll.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <norix/mm.h>
#include <norix/cred.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/panic.h>
#include <norix/moduleparam.h>
#include <norix/mount.h>
#include <norix/init.h>
#include <norix/err.h>
#include <norix/rculist.h>
#include <norix/stat.h>
#include <norix/sprintf.h>
#include <norix/mnt_idmapping.h>

extern const struct dentry_operations proc_sys_dentry_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_dir_file_operations;
extern const struct inode_operations proc_sys_dir_operations;

// The largest buffer a read or write may ask for.
static constexpr size_t SYSCTL_IO_MAX = 16ul << 20;

static struct ctl_table_header *grab_header(struct inode *inode)
{
    struct ctl_table_header *head = PROC_I(inode)->sysctl;
    if (!head)
        head = sysctl_root_header();
    return sysctl_head_grab(head);
}

void proc_sys_invalidate_dcache(struct ctl_table_header *head)
{
    proc_invalidate_siblings_dcache(&head->inodes, &sysctl_lock);
}

void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head)
{
    spin_lock(&sysctl_lock);
    hlist_del_init_rcu(&PROC_I(inode)->sibling_inodes);
    sysctl_head_put_locked(head);
    spin_unlock(&sysctl_lock);
}

static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
                                         const struct ctl_table *table)
{
    struct ctl_table_root *root = head->root;
    struct inode *inode;
    struct proc_inode *ei;

    inode = new_inode(sb);
    if (!inode)
        return (struct inode *)ERR_PTR(-ENOMEM);
    inode->i_ino = get_next_ino();

    ei = PROC_I(inode);
    spin_lock(&sysctl_lock);
    if (unlikely(head->unregistering)) {
        spin_unlock(&sysctl_lock);
        iput(inode);
        return (struct inode *)ERR_PTR(-ENOENT);
    }
    ei->sysctl = head;
    ei->sysctl_entry = table;
    hlist_add_head_rcu(&ei->sibling_inodes, &head->inodes);
    head->count++;
    spin_unlock(&sysctl_lock);

    simple_inode_init_ts(inode);
    inode->i_mode = table->mode;
    if (!S_ISDIR(table->mode)) {
        inode->i_mode |= S_IFREG;
        inode->i_op = &proc_sys_inode_operations;
        inode->i_fop = &proc_sys_file_operations;
    } else {
        inode->i_op = &proc_sys_dir_operations;
        inode->i_fop = &proc_sys_dir_file_operations;
        if (head->ctl_table_size > 0 && head->ctl_table[0].type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY)
            make_empty_dir_inode(inode);
    }

    if (root->set_ownership) {
        root->set_ownership(head, &inode->i_uid, &inode->i_gid);
    } else {
        inode->i_uid = GLOBAL_ROOT_UID;
        inode->i_gid = GLOBAL_ROOT_GID;
    }
    return inode;
}

// ---- Lookup ----

static const struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
                                            int namelen)
{
    struct ctl_table_header *head;
    const struct ctl_table *entry;

    spin_lock(&sysctl_lock);
    entry = find_entry(&head, dir, name, namelen);
    // An entry of an unregistering header is as good as absent.
    if (entry && !head->unregistering) {
        head->used++;
        *phead = head;
    } else {
        entry = nullptr;
    }
    spin_unlock(&sysctl_lock);
    return entry;
}

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct ctl_table_header *head = grab_header(dir);
    struct ctl_table_header *h = nullptr;
    const struct qstr *name = &dentry->d_name;
    const struct ctl_table *p;
    struct inode *inode;
    struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
    struct ctl_dir *ctl_dir;
    int ret;

    if (IS_ERR(head))
        return (struct dentry *)ERR_CAST(head);

    ctl_dir = container_of(head, struct ctl_dir, header);
    p = lookup_entry(&h, ctl_dir, (const char *)name->name, (int)name->len);
    if (!p)
        goto out;

    if (S_ISLNK(p->mode)) {
        ret = sysctl_follow_link(&h, &p);
        err = (struct dentry *)ERR_PTR(ret);
        if (ret)
            goto out;
    }

    inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
    err = (struct dentry *)ERR_CAST(inode);
    if (IS_ERR(inode))
        goto out;

    d_set_d_op(dentry, &proc_sys_dentry_operations);
    err = d_splice_alias(inode, dentry);
out:
    if (h)
        sysctl_head_finish(h);
    sysctl_head_finish(head);
    return err;
}

// ---- Access ----

static int test_perm(int mode, int op)
{
    if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
        mode >>= 6;
    else if (in_egroup_p(GLOBAL_ROOT_GID))
        mode >>= 3;
    if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
        return 0;
    return -EACCES;
}

static int sysctl_perm(struct ctl_table_header *head, const struct ctl_table *table, int op)
{
    struct ctl_table_root *root = head->root;
    int mode = root->permissions ? root->permissions(head, table) : table->mode;
    return test_perm(mode, op);
}

static int proc_sys_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
    struct ctl_table_header *head;
    const struct ctl_table *table;
    int error;

    // Sysctl files are never executable.
    if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
        return -EACCES;

    head = grab_header(inode);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);

    table = PROC_I(inode)->sysctl_entry;
    if (!table) // /proc/sys itself
        error = mask & MAY_WRITE ? -EACCES : 0;
    else
        error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);

    sysctl_head_finish(head);
    return error;
}

static int proc_sys_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = d_inode(dentry);
    int error;

    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
        return -EPERM;
    error = setattr_prepare(&nop_mnt_idmap, dentry, attr);
    if (error)
        return error;
    setattr_copy(&nop_mnt_idmap, inode, attr);
    return 0;
}

static int proc_sys_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                            unsigned int query_flags)
{
    struct inode *inode = d_inode(path->dentry);
    struct ctl_table_header *head = grab_header(inode);
    const struct ctl_table *table = PROC_I(inode)->sysctl_entry;

    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
    if (table)
        stat->mode = (stat->mode & S_IFMT) | table->mode;
    sysctl_head_finish(head);
    return 0;
}

// ---- Reading and writing ----

static ssize_t proc_sys_call_handler(struct kiocb *iocb, struct iov_iter *iter, int write)
{
    struct inode *inode = file_inode(iocb->ki_filp);
    struct ctl_table_header *head = grab_header(inode);
    const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    size_t count = iov_iter_count(iter);
    char *kbuf;
    ssize_t error;

    if (IS_ERR(head))
        return PTR_ERR(head);

    // The file's own mode was checked at open; the entry's may have changed.
    error = -EPERM;
    if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
        goto out;
    error = -EINVAL;
    if (!table->proc_handler)
        goto out;

    error = -ENOMEM;
    if (count >= SYSCTL_IO_MAX)
        goto out;
    kbuf = (char *)kvzalloc(count + 1, GFP_KERNEL);
    if (!kbuf)
        goto out;

    if (write) {
        error = -EFAULT;
        if (copy_from_iter(kbuf, count, iter) != count) {
            iov_iter_revert(iter, count - iov_iter_count(iter));
            goto out_free_buf;
        }
        kbuf[count] = '\0';
    }

    error = table->proc_handler(table, write, kbuf, &count, &iocb->ki_pos);
    if (error)
        goto out_free_buf;

    if (!write) {
        error = -EFAULT;
        if (copy_to_iter(kbuf, count, iter) < count)
            goto out_free_buf;
    }
    error = (ssize_t)count;
out_free_buf:
    kvfree(kbuf);
out:
    sysctl_head_finish(head);
    return error;
}

static ssize_t proc_sys_read(struct kiocb *iocb, struct iov_iter *iter) { return proc_sys_call_handler(iocb, iter, 0); }

static ssize_t proc_sys_write(struct kiocb *iocb, struct iov_iter *iter)
{
    return proc_sys_call_handler(iocb, iter, 1);
}

static int proc_sys_open(struct inode *inode, struct file *filp)
{
    struct ctl_table_header *head = grab_header(inode);
    const struct ctl_table *table = PROC_I(inode)->sysctl_entry;

    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    if (table->poll)
        filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
    sysctl_head_finish(head);
    return 0;
}

static __poll_t proc_sys_poll(struct file *filp, poll_table *wait)
{
    struct inode *inode = file_inode(filp);
    struct ctl_table_header *head = grab_header(inode);
    const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    __poll_t ret = DEFAULT_POLLMASK;
    unsigned long event;

    if (IS_ERR(head))
        return EPOLLERR | EPOLLHUP;
    if (!table->proc_handler || !table->poll)
        goto out;

    event = (unsigned long)filp->private_data;
    poll_wait(filp, &table->poll->wait, wait);
    if (event != (unsigned long)atomic_read(&table->poll->event)) {
        filp->private_data = (void *)(unsigned long)atomic_read(&table->poll->event);
        ret = EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
    }
out:
    sysctl_head_finish(head);
    return ret;
}

// ---- Directories ----

static bool proc_sys_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
                                const struct ctl_table *table)
{
    struct dentry *child, *dir = file->f_path.dentry;
    struct inode *inode;
    struct qstr qname;
    ino_t ino = 0;
    unsigned type = DT_UNKNOWN;

    qname.name = (const unsigned char *)table->procname;
    qname.len = (u32)strlen(table->procname);

    child = d_hash_and_lookup(dir, &qname);
    if (!child) {
        DECLARE_WAIT_QUEUE_HEAD(wq);
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            return false;
        if (d_in_lookup(child)) {
            struct dentry *res;
            inode = proc_sys_make_inode(dir->d_sb, head, table);
            if (IS_ERR(inode)) {
                d_lookup_done(child);
                dput(child);
                return false;
            }
            d_set_d_op(child, &proc_sys_dentry_operations);
            res = d_splice_alias(inode, child);
            d_lookup_done(child);
            if (unlikely(res)) {
                dput(child);
                if (IS_ERR(res))
                    return false;
                child = res;
            }
        }
    }
    inode = d_inode(child);
    ino = inode->i_ino;
    type = inode->i_mode >> 12;
    dput(child);
    return dir_emit(ctx, (const char *)qname.name, (int)qname.len, ino, type);
}

static bool proc_sys_link_fill_cache(struct file *file, struct dir_context *ctx, struct ctl_table_header *head,
                                     const struct ctl_table *table)
{
    bool ret = true;

    head = sysctl_head_grab(head);
    if (IS_ERR(head))
        return false;
    // A link that cannot be followed is skipped, its position used.
    if (sysctl_follow_link(&head, &table) == 0)
        ret = proc_sys_fill_cache(file, ctx, head, table);
    sysctl_head_finish(head);
    return ret;
}

static bool scan(struct ctl_table_header *head, const struct ctl_table *table, unsigned long *pos,
                 struct file *file, struct dir_context *ctx)
{
    bool res;

    if ((*pos)++ < (unsigned long)ctx->pos)
        return true;
    if (unlikely(S_ISLNK(table->mode)))
        res = proc_sys_link_fill_cache(file, ctx, head, table);
    else
        res = proc_sys_fill_cache(file, ctx, head, table);
    if (res)
        ctx->pos = (loff_t)*pos;
    return res;
}

// "." and ".." at positions 0 and 1.
static bool emit_dots(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_inode(file->f_path.dentry->d_parent)->i_ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

static int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
    struct ctl_table_header *head = grab_header(file_inode(file));
    struct ctl_table_header *h = nullptr;
    const struct ctl_table *entry;
    struct ctl_dir *ctl_dir;
    unsigned long pos;

    if (IS_ERR(head))
        return (int)PTR_ERR(head);

    ctl_dir = container_of(head, struct ctl_dir, header);
    if (!emit_dots(file, ctx))
        goto out;
    pos = 2;

    for (sysctl_first_entry(ctl_dir, &h, &entry); h; sysctl_next_entry(&h, &entry)) {
        if (!scan(h, entry, &pos, file, ctx)) {
            sysctl_head_finish(h);
            break;
        }
    }
out:
    sysctl_head_finish(head);
    return 0;
}

// ---- Dentries ----

static int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    return !PROC_I(d_inode(dentry))->sysctl->unregistering;
}

static int proc_sys_delete(const struct dentry *dentry)
{
    return !!PROC_I(d_inode(dentry))->sysctl->unregistering;
}

static int proc_sys_compare(const struct dentry *dentry, unsigned int len, const char *str, const struct qstr *name)
{
    struct ctl_table_header *head;
    struct inode *inode;

    // Entries of sets the task cannot see never match.
    inode = d_inode_rcu(dentry);
    if (!inode)
        return 1;
    if (name->len != len)
        return 1;
    if (memcmp(name->name, str, len))
        return 1;
    head = READ_ONCE(PROC_I(inode)->sysctl);
    return !head || !sysctl_is_seen(head);
}

const struct dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
};

const struct file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read_iter = proc_sys_read,
    .write_iter = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
};

const struct file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

void __init proc_sys_init(void)
{
    struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
    proc_sys_root->proc_iops = &proc_sys_dir_operations;
    proc_sys_root->proc_dir_ops = &proc_sys_dir_file_operations;
    proc_sys_root->nlink = 0;
    sysctl_init_bases();
}

// ---- Boot settings ----

struct sysctl_alias {
    const char *kernel_param;
    const char *sysctl_param;
};

// Old-style boot options that are sysctls.
static const struct sysctl_alias sysctl_aliases[] = {
    { "hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace" },
    { "hung_task_panic", "kernel.hung_task_panic" },
    { "numa_zonelist_order", "vm.numa_zonelist_order" },
    { "softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace" },
};

static const char *sysctl_find_alias(char *param)
{
    for (const auto &alias : sysctl_aliases)
        if (strcmp(alias.kernel_param, param) == 0)
            return alias.sysctl_param;
    return nullptr;
}

bool sysctl_is_alias(char *param) { return sysctl_find_alias(param) != nullptr; }

static int process_sysctl_arg(char *param, char *val, const char *unused, void *arg)
{
    struct vfsmount **proc_mnt = (struct vfsmount **)arg;
    struct file_system_type *proc_fs_type;
    struct file *file;
    int len, err;
    char *path;
    loff_t pos = 0;
    ssize_t wret;

    if (strncmp(param, "sysctl", sizeof("sysctl") - 1) == 0) {
        param += sizeof("sysctl") - 1;
        if (param[0] != '/' && param[0] != '.')
            return 0;
        param++;
    } else {
        param = (char *)sysctl_find_alias(param);
        if (!param)
            return 0;
    }

    if (!val)
        return -EINVAL;
    len = (int)strlen(val);
    if (len == 0)
        return -EINVAL;

    // A private procfs instance, made on first use.
    if (!*proc_mnt) {
        proc_fs_type = get_fs_type("proc");
        if (!proc_fs_type) {
            pr_err("Failed to find procfs to set sysctl from command line\n");
            return 0;
        }
        *proc_mnt = kern_mount(proc_fs_type);
        put_filesystem(proc_fs_type);
        if (IS_ERR(*proc_mnt)) {
            pr_err("Failed to mount procfs to set sysctl from command line\n");
            return 0;
        }
    }

    path = kasprintf(GFP_KERNEL, "sys/%s", param);
    if (!path)
        panic("%s: Failed to allocate path for %s\n", __func__, param);
    strreplace(path, '.', '/');

    struct path proc_root = { *proc_mnt, (*proc_mnt)->mnt_root };
    file = file_open_root(&proc_root, path, O_WRONLY, 0);
    if (IS_ERR(file)) {
        err = (int)PTR_ERR(file);
        if (err == -ENOENT)
            pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", param, val);
        else if (err == -EACCES)
            pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n", param, val);
        else
            pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", file, param, val);
        goto out;
    }
    wret = kernel_write(file, val, (size_t)len, &pos);
    if (wret < 0) {
        err = (int)wret;
        if (err == -EINVAL)
            pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", param, val);
        else
            pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n", ERR_PTR(err), param, val);
    } else if (wret != len) {
        pr_err("Wrote only %zd bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n", wret, len,
               path, param, val);
    }

    err = filp_close(file, nullptr);
    if (err)
        pr_err("Error %pe closing proc file to set sysctl parameter '%s=%s\n", ERR_PTR(err), param, val);
out:
    kfree(path);
    return 0;
}

void do_sysctl_args(void)
{
    char *command_line;
    struct vfsmount *proc_mnt = nullptr;

    command_line = kstrdup(saved_command_line, GFP_KERNEL);
    if (!command_line)
        panic("%s: Failed to allocate copy of command line\n", __func__);

    parse_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, &proc_mnt, process_sysctl_arg);

    if (proc_mnt)
        kern_unmount(proc_mnt);
    kfree(command_line);
}
