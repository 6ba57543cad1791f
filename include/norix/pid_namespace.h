#pragma once
// A PID namespace: a numbering domain for process identifiers. Only the
// initial one exists until namespaces can be created.
#include <norix/idr.h>
#include <norix/pid.h>

struct kmem_cache;
struct user_namespace;

// Set in pid_allocated while the namespace admits new identifiers.
#define PIDNS_ADDING 0x80000000u

struct pid_namespace {
    struct idr idr; // number -> struct pid; its cursor is the next number to try
    unsigned int pid_allocated;
    struct task_struct *child_reaper;
    struct kmem_cache *pid_cachep;
    unsigned int level;
    struct pid_namespace *parent;
    struct user_namespace *user_ns;
    // vm.memfd_noexec of this namespace: 0, 1 or 2 (see memfd_create).
    int memfd_noexec_scope;
};

extern struct pid_namespace init_pid_ns;

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns) { return ns; }
static inline void put_pid_ns(struct pid_namespace *ns) {}
