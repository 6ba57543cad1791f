#pragma once
// A task's file-system context: its root, working directory and
// file-creation mask, shared by tasks created with CLONE_FS.
#include <norix/spinlock.h>
#include <norix/seqlock.h>
#include <norix/fs.h>

struct task_struct;

struct fs_struct {
    int users;
    spinlock_t lock;
    seqcount_spinlock_t seq; // bumped around changes of root and pwd
    int umask;
    int in_exec; // an exec is under way in a task using it
    struct path root, pwd;
};

extern struct fs_struct init_fs;
extern struct kmem_cache *fs_cachep;
void exit_fs(struct task_struct *tsk);
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
int unshare_fs_struct(void);
int current_umask(void);

void path_get(const struct path *path);
static inline void get_fs_root(struct fs_struct *fs, struct path *root)
{
    spin_lock(&fs->lock);
    *root = fs->root;
    path_get(root);
    spin_unlock(&fs->lock);
}
static inline void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
    spin_lock(&fs->lock);
    *pwd = fs->pwd;
    path_get(pwd);
    spin_unlock(&fs->lock);
}
