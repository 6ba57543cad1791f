// A task's root, working directory and umask.
#include <norix/fs_struct.h>
#include <norix/namei.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/slab.h>
#include <norix/capability.h>
#include <norix/cred.h>
#include <norix/syscalls.h>
#include "namei_internal.h"

int current_umask(void) { return current->fs->umask; }

// Replace one of the two paths; the old one is dropped once unlocked.
static void set_fs_path(struct fs_struct *fs, struct path *slot, const struct path *path)
{
    path_get(path);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    struct path old = *slot;
    *slot = *path;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    if (old.dentry)
        path_put(&old);
}

void set_fs_root(struct fs_struct *fs, const struct path *path) { set_fs_path(fs, &fs->root, path); }
void set_fs_pwd(struct fs_struct *fs, const struct path *path) { set_fs_path(fs, &fs->pwd, path); }

static bool replace_path(struct path *p, const struct path *old, const struct path *new_path)
{
    if (!path_equal(p, old))
        return false;
    *p = *new_path;
    return true;
}

void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
    int count = 0;
    struct task_struct *g, *p;

    spin_lock(&tasklist_lock);
    for_each_process(g) for_each_thread(g, p) {
        task_lock(p);
        struct fs_struct *fs = p->fs;
        if (fs) {
            int hits = 0;
            spin_lock(&fs->lock);
            write_seqcount_begin(&fs->seq);
            hits += replace_path(&fs->root, old_root, new_root);
            hits += replace_path(&fs->pwd, old_root, new_root);
            write_seqcount_end(&fs->seq);
            while (hits--) {
                count++;
                path_get(new_root);
            }
            spin_unlock(&fs->lock);
        }
        task_unlock(p);
    }
    spin_unlock(&tasklist_lock);
    while (count--)
        path_put(old_root);
}

void free_fs_struct(struct fs_struct *fs)
{
    path_put(&fs->root);
    path_put(&fs->pwd);
    kmem_cache_free(fs_cachep, fs);
}

void exit_fs(struct task_struct *tsk)
{
    struct fs_struct *fs = tsk->fs;
    if (!fs)
        return;
    task_lock(tsk);
    spin_lock(&fs->lock);
    tsk->fs = nullptr;
    int kill = !--fs->users;
    spin_unlock(&fs->lock);
    task_unlock(tsk);
    if (kill)
        free_fs_struct(fs);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
    auto *fs = static_cast<struct fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
    if (!fs)
        return nullptr;
    fs->users = 1;
    fs->in_exec = 0;
    spin_lock_init(&fs->lock);
    seqcount_spinlock_init(&fs->seq, &fs->lock);
    fs->umask = old->umask;

    spin_lock(&old->lock);
    fs->root = old->root;
    path_get(&fs->root);
    fs->pwd = old->pwd;
    path_get(&fs->pwd);
    spin_unlock(&old->lock);
    return fs;
}

int unshare_fs_struct(void)
{
    struct fs_struct *fs = current->fs;
    struct fs_struct *new_fs = copy_fs_struct(fs);
    if (!new_fs)
        return -ENOMEM;

    task_lock(current);
    spin_lock(&fs->lock);
    int kill = !--fs->users;
    current->fs = new_fs;
    spin_unlock(&fs->lock);
    task_unlock(current);
    if (kill)
        free_fs_struct(fs);
    return 0;
}

// ---- chdir, fchdir, chroot and umask ----

// Resolve a directory the caller may enter; a stale result is retried
// once with everything revalidated.
static int chdir_lookup(const char *filename, unsigned int lookup_flags, struct path *path)
{
    int error;
    for (;;) {
        error = user_path_at(AT_FDCWD, filename, lookup_flags, path);
        if (!error) {
            error = path_permission(path, MAY_EXEC | MAY_CHDIR);
            if (error)
                path_put(path);
        }
        if (error != -ESTALE || (lookup_flags & LOOKUP_REVAL))
            return error;
        lookup_flags |= LOOKUP_REVAL;
    }
}

long sys_chdir(const char *filename)
{
    struct path path;
    int error = chdir_lookup(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);
    if (error)
        return error;
    set_fs_pwd(current->fs, &path);
    path_put(&path);
    return 0;
}

long sys_fchdir(unsigned int fd)
{
    struct file *f = fget_raw(fd);
    int error;

    if (!f)
        return -EBADF;
    error = -ENOTDIR;
    if (d_can_lookup(f->f_path.dentry)) {
        error = path_permission(&f->f_path, MAY_EXEC | MAY_CHDIR);
        if (!error)
            set_fs_pwd(current->fs, &f->f_path);
    }
    fput(f);
    return error;
}

long sys_chroot(const char *filename)
{
    struct path path;
    int error = chdir_lookup(filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &path);
    if (error)
        return error;
    if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
        error = -EPERM;
    else
        set_fs_root(current->fs, &path);
    path_put(&path);
    return error;
}

long sys_umask(int mask)
{
    return __atomic_exchange_n(&current->fs->umask, mask & S_IRWXUGO, __ATOMIC_SEQ_CST);
}
