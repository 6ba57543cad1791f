#pragma once
// The set of namespaces a task lives in, apart from its user namespace
// (in its credentials) and its PID namespace (in its PID). Tasks that
// never asked for a new namespace share one set; a shared set is never
// changed: a change builds a new one.
#include <norix/refcount.h>

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct time_namespace;
struct cgroup_namespace;
struct task_struct;
struct user_namespace;
struct fs_struct;
struct cred;

struct nsproxy {
    refcount_t count;
    struct uts_namespace *uts_ns;
    struct ipc_namespace *ipc_ns;
    struct mnt_namespace *mnt_ns;
    struct pid_namespace *pid_ns_for_children;
    struct net *net_ns;
    struct time_namespace *time_ns;              // always empty: no time namespaces
    struct time_namespace *time_ns_for_children; // always empty
    struct cgroup_namespace *cgroup_ns;
};

extern struct nsproxy init_nsproxy;

#define CLONE_NS_FLAGS_ALL                                                                                  \
    (CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWCGROUP | CLONE_NEWTIME)

int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *p);
int exec_task_namespaces(void);
void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns);
void free_nsproxy(struct nsproxy *ns);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
                               struct fs_struct *new_fs);
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk, struct user_namespace *user_ns,
                                      struct fs_struct *new_fs);
void nsproxy_cache_init(void);

static inline void get_nsproxy(struct nsproxy *ns) { refcount_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns)
{
    if (refcount_dec_and_test(&ns->count))
        free_nsproxy(ns);
}
int ksys_unshare(unsigned long unshare_flags);
