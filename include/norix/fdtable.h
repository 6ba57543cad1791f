#pragma once
// A task's open-file table, reduced to its sharing count until the VFS
// exists: every task shares the boot task's.
#include <norix/atomic.h>

struct task_struct;

struct files_struct {
    atomic_t count;
};

extern struct files_struct init_files;
extern struct kmem_cache *files_cachep;
void exit_files(struct task_struct *tsk);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
