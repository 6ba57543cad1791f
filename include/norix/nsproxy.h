#pragma once
// The set of namespaces a task uses, reduced to the PID namespace for its
// children until other namespaces exist: every task shares the boot task's.
#include <norix/refcount.h>

struct pid_namespace;
struct mnt_namespace;
struct task_struct;

struct nsproxy {
    refcount_t count;
    struct mnt_namespace *mnt_ns;
    struct pid_namespace *pid_ns_for_children;
};

extern struct nsproxy init_nsproxy;
int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *p);
