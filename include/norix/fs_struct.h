#pragma once
// A task's file-system context, reduced to its sharing count until the VFS
// exists: every task shares the boot task's.
#include <norix/spinlock.h>

struct fs_struct {
    int users;
    spinlock_t lock;
    int in_exec; // an exec is under way in a task using it
};

extern struct fs_struct init_fs;
extern struct kmem_cache *fs_cachep;
void exit_fs(struct task_struct *tsk);
struct fs_struct *copy_fs_struct(struct fs_struct *old);
