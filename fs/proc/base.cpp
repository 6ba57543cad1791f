// Process directories: /proc/<tgid> and /proc/<tgid>/task/<tid>, made on
// demand from two tables of files, owned by the process, filtered by the
// mount's hiding mode and dropped when the process is reaped.
#include "internal.h"
#include <norix/d_path.h>
#include <norix/file.h>
#include <norix/rculist.h>
#include <norix/fs_struct.h>
#include <norix/pid_namespace.h>
#include <norix/ptrace.h>
#include <norix/cred.h>
#include <norix/mm.h>
#include <norix/err.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/uaccess.h>
#include <norix/namei.h>
#include <norix/mnt_idmapping.h>
#include <norix/libfs.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/rculist.h>
#include <norix/sched/signal.h>
#include <norix/sched/task.h>
#include <norix/user_namespace.h>
#include <norix/init.h>
#include <norix/sprintf.h>
#include <norix/stat.h>

static u8 nlink_tid;
static u8 nlink_tgid;

#define NOD(NAME, MODE, IOP, FOP, OP) \
    { .name = (NAME), .len = sizeof(NAME) - 1, .mode = (MODE), .iop = (IOP), .fop = (FOP), .op = OP }
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define LNK(NAME, get_link) \
    NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, { .proc_get_link = get_link })
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define ONE(NAME, MODE, show) \
    NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, { .proc_show = show })

static unsigned int pid_entry_nlink(const struct pid_entry *entries, unsigned int n)
{
    unsigned int count = 2;
    for (unsigned int i = 0; i < n; ++i)
        if (S_ISDIR(entries[i].mode))
            ++count;
    return count;
}

struct task_struct *get_proc_task(const struct inode *inode)
{
    return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

// ---- Ownership and permissions ----

static int get_dumpable(struct mm_struct *mm) { return (int)(mm->flags & ((1UL << MMF_DUMPABLE_BITS) - 1)); }
#define SUID_DUMP_USER 1

void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
    if (unlikely(task->flags & PF_KTHREAD)) {
        *ruid = GLOBAL_ROOT_UID;
        *rgid = GLOBAL_ROOT_GID;
        return;
    }
    rcu_read_lock();
    const struct cred *cred = __task_cred(task);
    kuid_t uid = cred->euid;
    kgid_t gid = cred->egid;
    rcu_read_unlock();

    // The process directory itself stays with the effective user: only
    // what is inside follows a lost dumpability.
    if (mode != (S_IFDIR | S_IRUGO | S_IXUGO)) {
        task_lock(task);
        struct mm_struct *mm = task->mm;
        if (!mm) {
            uid = GLOBAL_ROOT_UID;
            gid = GLOBAL_ROOT_GID;
        } else if (get_dumpable(mm) != SUID_DUMP_USER) {
            struct user_namespace *user_ns = mm->user_ns ? mm->user_ns : &init_user_ns;
            uid = make_kuid(user_ns, 0);
            if (!uid_valid(uid))
                uid = GLOBAL_ROOT_UID;
            gid = make_kgid(user_ns, 0);
            if (!gid_valid(gid))
                gid = GLOBAL_ROOT_GID;
        }
        task_unlock(task);
    }
    *ruid = uid;
    *rgid = gid;
}

void pid_update_inode(struct task_struct *task, struct inode *inode)
{
    task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
    inode->i_mode &= ~(S_ISUID | S_ISGID);
}

bool has_pid_permissions(struct proc_fs_info *fs_info, struct task_struct *task, enum proc_hidepid hide_pid_min)
{
    if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE)
        return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
    if (fs_info->hide_pid < hide_pid_min)
        return true;
    if (in_group_p(fs_info->pid_gid))
        return true;
    return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

static int proc_pid_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
    struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    bool has_perms = has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS);
    put_task_struct(task);
    if (!has_perms) {
        if (fs_info->hide_pid == HIDEPID_INVISIBLE)
            return -ENOENT;
        return -EPERM;
    }
    return generic_permission(&nop_mnt_idmap, inode, mask);
}

int proc_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = d_inode(dentry);
    if (attr->ia_valid & ATTR_MODE)
        return -EPERM;
    int error = setattr_prepare(&nop_mnt_idmap, dentry, attr);
    if (error)
        return error;
    setattr_copy(&nop_mnt_idmap, inode, attr);
    return 0;
}

int pid_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
                unsigned int query_flags)
{
    struct inode *inode = d_inode(path->dentry);
    struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
    generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
    stat->uid = GLOBAL_ROOT_UID;
    stat->gid = GLOBAL_ROOT_GID;
    rcu_read_lock();
    struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
    if (task) {
        if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
            rcu_read_unlock();
            // A hidden process is simply not there.
            return -ENOENT;
        }
        task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
    }
    rcu_read_unlock();
    return 0;
}

const struct inode_operations proc_def_inode_operations = {
    .setattr = proc_setattr,
};

// ---- Inodes and dentries ----

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    struct proc_inode *ei = PROC_I(inode);
    inode->i_mode = mode;
    inode->i_ino = get_next_ino();
    simple_inode_init_ts(inode);
    inode->i_op = &proc_def_inode_operations;
    ei->pid = get_task_pid(task, PIDTYPE_PID);
    if (!ei->pid) {
        iput(inode);
        return nullptr;
    }
    task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
    return inode;
}

// Directories of a process go on its pid's inode list, to be invalidated
// when it is reaped.
static void proc_pid_link_inode(struct inode *inode)
{
    struct proc_inode *ei = PROC_I(inode);
    struct pid *pid = ei->pid;
    spin_lock(&pid->lock);
    hlist_add_head_rcu(&ei->sibling_inodes, &pid->inodes);
    spin_unlock(&pid->lock);
}

void proc_pid_evict_inode(struct proc_inode *ei)
{
    struct pid *pid = ei->pid;
    spin_lock(&pid->lock);
    hlist_del_init_rcu(&ei->sibling_inodes);
    spin_unlock(&pid->lock);
    put_pid(pid);
}

static int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
    struct inode *inode = d_inode_rcu(dentry);
    if (!inode)
        return 0;
    rcu_read_lock();
    struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
    int ret = 0;
    if (task) {
        pid_update_inode(task, inode);
        ret = 1;
    }
    rcu_read_unlock();
    return ret;
}

static bool proc_inode_is_dead(struct inode *inode) { return !proc_pid(inode) || !pid_task(proc_pid(inode), PIDTYPE_PID); }

static int pid_delete_dentry(const struct dentry *dentry)
{
    return proc_inode_is_dead(d_inode(dentry));
}

const struct dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

struct dentry *proc_splice_unmountable(struct inode *inode, struct dentry *dentry,
                                       const struct dentry_operations *d_ops)
{
    d_set_d_op(dentry, d_ops);
    dont_mount(dentry);
    return d_splice_alias(inode, dentry);
}

bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
                     instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
    struct dentry *child, *dir = file->f_path.dentry;
    struct qstr qname = QSTR_INIT(name, len);
    struct inode *inode;
    unsigned int type = DT_UNKNOWN;
    u64 ino = 1;

    child = d_hash_and_lookup(dir, &qname);
    if (!child) {
        DECLARE_WAIT_QUEUE_HEAD(wq);
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            goto end_instantiate;
        if (d_in_lookup(child)) {
            struct dentry *res = instantiate(child, task, ptr);
            d_lookup_done(child);
            if (unlikely(res)) {
                dput(child);
                child = res;
                if (IS_ERR(child))
                    goto end_instantiate;
            }
        }
    }
    if (IS_ERR(child))
        goto end_instantiate;
    inode = d_inode(child);
    if (inode) {
        ino = inode->i_ino;
        type = inode->i_mode >> 12;
    }
    dput(child);
end_instantiate:
    return dir_emit(ctx, name, (int)len, ino, type);
}

// ---- Single-record files ----

static int proc_single_show(struct seq_file *m, void *v)
{
    auto *inode = (struct inode *)m->private_;
    struct pid_namespace *ns = proc_pid_ns(inode->i_sb);
    struct pid *pid = proc_pid(inode);
    struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
    if (!task)
        return -ESRCH;
    int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
    put_task_struct(task);
    return ret;
}

static int proc_single_open(struct inode *inode, struct file *filp)
{
    return single_open(filp, proc_single_show, inode);
}

const struct file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

// ---- cwd, root and exe ----

static int get_task_root(struct task_struct *task, struct path *root)
{
    int result = -ENOENT;
    task_lock(task);
    if (task->fs) {
        get_fs_root(task->fs, root);
        result = 0;
    }
    task_unlock(task);
    return result;
}

static int proc_cwd_link(struct dentry *dentry, struct path *path)
{
    struct task_struct *task = get_proc_task(d_inode(dentry));
    int result = -ENOENT;
    if (task) {
        task_lock(task);
        if (task->fs) {
            get_fs_pwd(task->fs, path);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

static int proc_root_link(struct dentry *dentry, struct path *path)
{
    struct task_struct *task = get_proc_task(d_inode(dentry));
    int result = -ENOENT;
    if (task) {
        result = get_task_root(task, path);
        put_task_struct(task);
    }
    return result;
}

static int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
    struct task_struct *task = get_proc_task(d_inode(dentry));
    if (!task)
        return -ENOENT;
    struct file *exe_file = get_task_exe_file(task);
    put_task_struct(task);
    if (!exe_file)
        return -ENOENT;
    *exe_path = exe_file->f_path;
    path_get(&exe_file->f_path);
    fput(exe_file);
    return 0;
}

static bool proc_fd_access_allowed(struct inode *inode)
{
    struct task_struct *task = get_proc_task(inode);
    bool allowed = false;
    if (task) {
        allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
        put_task_struct(task);
    }
    return allowed;
}

static const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
    struct path path;
    if (!dentry)
        return (const char *)ERR_PTR(-ECHILD);
    if (!proc_fd_access_allowed(inode))
        return (const char *)ERR_PTR(-EACCES);
    int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
    if (error)
        return (const char *)ERR_PTR(error);
    error = nd_jump_link(&path);
    return (const char *)ERR_PTR(error);
}

static int do_proc_readlink(const struct path *path, char *buffer, int buflen)
{
    char *tmp = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!tmp)
        return -ENOMEM;
    char *pathname = d_path(path, tmp, PAGE_SIZE);
    int len = (int)PTR_ERR_OR_ZERO(pathname);
    if (!IS_ERR(pathname)) {
        len = (int)(tmp + PAGE_SIZE - 1 - pathname);
        if (len > buflen)
            len = buflen;
        if (copy_to_user(buffer, pathname, (unsigned long)len))
            len = -EFAULT;
    }
    kfree(tmp);
    return len;
}

static int proc_pid_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = d_inode(dentry);
    struct path path;
    if (!proc_fd_access_allowed(inode))
        return -EACCES;
    int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
    if (error)
        return error;
    error = do_proc_readlink(&path, buffer, buflen);
    path_put(&path);
    return error;
}

const struct inode_operations proc_pid_link_inode_operations = {
    .get_link = proc_pid_get_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

// ---- Rows of the process tables ----

static struct dentry *proc_pident_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    auto *p = (const struct pid_entry *)ptr;
    struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, p->mode);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    struct proc_inode *ei = PROC_I(inode);
    if (S_ISDIR(inode->i_mode))
        set_nlink(inode, 2);
    if (p->iop)
        inode->i_op = p->iop;
    if (p->fop)
        inode->i_fop = p->fop;
    ei->op = p->op;
    pid_update_inode(task, inode);
    d_set_d_op(dentry, &pid_dentry_operations);
    return d_splice_alias(inode, dentry);
}

static struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *p,
                                         const struct pid_entry *end)
{
    struct task_struct *task = get_proc_task(dir);
    struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
    if (!task)
        return res;
    for (; p < end; p++) {
        if (p->len != dentry->d_name.len)
            continue;
        if (!memcmp(dentry->d_name.name, p->name, p->len)) {
            res = proc_pident_instantiate(dentry, task, p);
            break;
        }
    }
    put_task_struct(task);
    return res;
}

static int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
                               unsigned int nents)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            goto out;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_inode(file->f_path.dentry->d_parent)->i_ino, DT_DIR))
            goto out;
        ctx->pos = 2;
    }
    if ((unsigned long long)ctx->pos >= nents + 2)
        goto out;
    for (const struct pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
        if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

// ---- The task directory ----

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
static int proc_task_readdir(struct file *file, struct dir_context *ctx);

static int proc_task_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
                             u32 request_mask, unsigned int query_flags)
{
    struct inode *inode = d_inode(path->dentry);
    struct task_struct *p = get_proc_task(inode);
    generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
    if (p) {
        stat->nlink += (unsigned int)get_nr_threads(p);
        put_task_struct(p);
    }
    return 0;
}

static const struct inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};

static const struct file_operations proc_task_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_task_readdir,
};

// The mount records belong to the mount-namespace code.
__attribute__((weak)) extern const struct file_operations proc_mounts_operations;
__attribute__((weak)) extern const struct file_operations proc_mountinfo_operations;
__attribute__((weak)) extern const struct file_operations proc_mountstats_operations;

static const struct pid_entry tgid_base_stuff[] = {
    DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
    DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    REG("auxv", S_IRUSR, proc_auxv_operations),
    ONE("status", S_IRUGO, proc_pid_status),
    REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
    ONE("stat", S_IRUGO, proc_tgid_stat),
    ONE("io", S_IRUSR, proc_tgid_io_accounting),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    REG("mountstats", S_IRUSR, proc_mountstats_operations),
};

static const struct pid_entry tid_base_stuff[] = {
    DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    REG("auxv", S_IRUSR, proc_auxv_operations),
    ONE("status", S_IRUGO, proc_pid_status),
    REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
    ONE("stat", S_IRUGO, proc_tid_stat),
    ONE("io", S_IRUSR, proc_tid_io_accounting),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("children", S_IRUGO, proc_tid_children_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_operations),
    REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
};

#define N_ELEMS(a) (sizeof(a) / sizeof((a)[0]))

// A row whose file the system cannot serve yet (its operations are still
// missing) is left out of the directory rather than failing when opened.
static bool row_present(const struct pid_entry *p) { return !S_ISREG(p->mode) || p->fop; }

static int proc_pid_table_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
                                  unsigned int nents)
{
    struct pid_entry present[N_ELEMS(tgid_base_stuff)];
    unsigned int n = 0;
    for (unsigned int i = 0; i < nents; i++)
        if (row_present(&ents[i]))
            present[n++] = ents[i];
    // The rows are copied: the instantiate callback needs the row itself
    // only during this call.
    return proc_pident_readdir(file, ctx, present, n);
}

static struct dentry *proc_pid_table_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *ents,
                                            unsigned int nents)
{
    for (unsigned int i = 0; i < nents; i++) {
        if (row_present(&ents[i]) && ents[i].len == dentry->d_name.len &&
            !memcmp(dentry->d_name.name, ents[i].name, ents[i].len))
            return proc_pident_lookup(dir, dentry, &ents[i], &ents[i + 1]);
    }
    return (struct dentry *)ERR_PTR(-ENOENT);
}

static int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pid_table_readdir(file, ctx, tgid_base_stuff, N_ELEMS(tgid_base_stuff));
}

static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    return proc_pid_table_lookup(dir, dentry, tgid_base_stuff, N_ELEMS(tgid_base_stuff));
}

static const struct file_operations proc_tgid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tgid_base_readdir,
};

static const struct inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

static int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pid_table_readdir(file, ctx, tid_base_stuff, N_ELEMS(tid_base_stuff));
}

static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    return proc_pid_table_lookup(dir, dentry, tid_base_stuff, N_ELEMS(tid_base_stuff));
}

static const struct file_operations proc_tid_base_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_tid_base_readdir,
};

static const struct inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

// ---- /proc/<tgid> ----

static struct dentry *proc_pid_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    inode->i_op = &proc_tgid_base_inode_operations;
    inode->i_fop = &proc_tgid_base_operations;
    inode->i_flags |= S_IMMUTABLE;
    set_nlink(inode, nlink_tgid);
    pid_update_inode(task, inode);
    proc_pid_link_inode(inode);
    d_set_d_op(dentry, &pid_dentry_operations);
    return d_splice_alias(inode, dentry);
}

struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags)
{
    struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
    unsigned int tgid = name_to_int(&dentry->d_name);
    if (tgid == ~0U)
        return result;

    struct proc_fs_info *fs_info = proc_sb_info(dentry->d_sb);
    struct pid_namespace *ns = fs_info->pid_ns;
    rcu_read_lock();
    struct task_struct *task = find_task_by_pid_ns((pid_t)tgid, ns);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return result;

    if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE && !has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE))
        goto out_put;
    result = proc_pid_instantiate(dentry, task, nullptr);
out_put:
    put_task_struct(task);
    return result;
}

// The next process (thread-group leader) with an ID at least `tgid`, with a
// reference; nullptr when there is none.
static struct task_struct *next_tgid(struct pid_namespace *ns, unsigned int *tgid)
{
    rcu_read_lock();
    for (;;) {
        struct pid *pid = find_ge_pid((int)*tgid, ns);
        if (!pid) {
            rcu_read_unlock();
            return nullptr;
        }
        *tgid = (unsigned int)pid_nr_ns(pid, ns);
        struct task_struct *task = pid_task(pid, PIDTYPE_TGID);
        if (task && task->group_leader == task) {
            get_task_struct(task);
            rcu_read_unlock();
            return task;
        }
        (*tgid)++;
    }
}

#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)
#define FIRST_PROCESS_ENTRY 256

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
    struct pid_namespace *ns = proc_pid_ns(inode->i_sb);
    loff_t pos = ctx->pos;

    if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
        return 0;
    if (pos == TGID_OFFSET - 2) {
        struct inode *self = d_inode(fs_info->proc_self);
        if (!dir_emit(ctx, "self", 4, self->i_ino, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    if (pos == TGID_OFFSET - 1) {
        struct inode *thread_self = d_inode(fs_info->proc_thread_self);
        if (!dir_emit(ctx, "thread-self", 11, thread_self->i_ino, DT_LNK))
            return 0;
        ctx->pos = pos = pos + 1;
    }
    unsigned int tgid = (unsigned int)(pos - TGID_OFFSET);
    struct task_struct *task;
    for (; (task = next_tgid(ns, &tgid)) != nullptr; tgid++) {
        char name[11];
        if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
            put_task_struct(task);
            continue;
        }
        unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", tgid);
        ctx->pos = tgid + TGID_OFFSET;
        bool ok = proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, task, nullptr);
        put_task_struct(task);
        if (!ok)
            return 0;
    }
    ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}

// ---- /proc/<tgid>/task/<tid> ----

static struct dentry *proc_task_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ENOENT);
    inode->i_op = &proc_tid_base_inode_operations;
    inode->i_fop = &proc_tid_base_operations;
    inode->i_flags |= S_IMMUTABLE;
    set_nlink(inode, nlink_tid);
    pid_update_inode(task, inode);
    proc_pid_link_inode(inode);
    d_set_d_op(dentry, &pid_dentry_operations);
    return d_splice_alias(inode, dentry);
}

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct task_struct *leader = get_proc_task(dir);
    struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
    if (!leader)
        return result;
    unsigned int tid = name_to_int(&dentry->d_name);
    struct task_struct *task = nullptr;
    if (tid != ~0U) {
        struct pid_namespace *ns = proc_pid_ns(dentry->d_sb);
        rcu_read_lock();
        task = find_task_by_pid_ns((pid_t)tid, ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
    }
    if (task) {
        if (same_thread_group(leader, task))
            result = proc_task_instantiate(dentry, task, nullptr);
        put_task_struct(task);
    }
    put_task_struct(leader);
    return result;
}

// The thread at listing position `f_pos` (counting from the leader), or the
// remembered one when it still belongs to the group; with a reference.
static struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos, struct pid_namespace *ns)
{
    struct task_struct *pos = nullptr, *task;
    rcu_read_lock();
    task = pid_task(pid, PIDTYPE_PID);
    if (!task)
        goto fail;
    if (tid && f_pos) {
        pos = find_task_by_pid_ns(tid, ns);
        if (pos && same_thread_group(pos, task))
            goto found;
    }
    if (f_pos >= get_nr_threads(task))
        goto fail;
    pos = task->group_leader;
    while (f_pos-- > 0) {
        pos = next_thread(pos);
        if (pos == task->group_leader)
            goto fail;
    }
found:
    get_task_struct(pos);
    rcu_read_unlock();
    return pos;
fail:
    rcu_read_unlock();
    return nullptr;
}

static struct task_struct *next_tid(struct task_struct *start)
{
    struct task_struct *pos = nullptr;
    rcu_read_lock();
    if (pid_alive(start)) {
        pos = next_thread(start);
        if (pos == start->group_leader)
            pos = nullptr;
        else
            get_task_struct(pos);
    }
    rcu_read_unlock();
    put_task_struct(start);
    return pos;
}

static int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    if (proc_inode_is_dead(inode))
        return -ENOENT;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, d_inode(file->f_path.dentry->d_parent)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }

    struct pid_namespace *ns = proc_pid_ns(inode->i_sb);
    // The thread that did not fit last time, kept in the file's cursor
    // cookie (a seek clears it).
    int tid = (int)file->f_version;
    file->f_version = 0;
    for (struct task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
         task = next_tid(task), ctx->pos++) {
        char name[11];
        tid = task_pid_nr_ns(task, ns);
        if (!tid)
            continue; // just exited
        unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", tid);
        if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
            file->f_version = (u64)tid;
            put_task_struct(task);
            break;
        }
    }
    return 0;
}

// ---- Exit and process file descriptors ----

void proc_flush_pid(struct pid *pid) { proc_invalidate_siblings_dcache(&pid->inodes, &pid->lock); }

struct pid *tgid_pidfd_to_pid(const struct file *file)
{
    if (file->f_op != &proc_tgid_base_operations)
        return (struct pid *)ERR_PTR(-EBADF);
    return proc_pid(file_inode(file));
}

void __init set_proc_pid_nlink(void)
{
    nlink_tid = (u8)pid_entry_nlink(tid_base_stuff, N_ELEMS(tid_base_stuff));
    nlink_tgid = (u8)pid_entry_nlink(tgid_base_stuff, N_ELEMS(tgid_base_stuff));
}
