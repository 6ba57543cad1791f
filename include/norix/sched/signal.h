#pragma once
// The thread-group signal record and the signal-handler table, reduced to
// their counts, locks and process-tree fields until signals exist.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/refcount.h>
#include <norix/spinlock.h>
#include <norix/pid_types.h>
#include <norix/atomic.h>

struct pid;

#define SIGNAL_UNKILLABLE 0x00000040 // the namespace's init

struct sighand_struct {
    refcount_t count;
    spinlock_t siglock;
};

struct signal_struct {
    refcount_t sigcnt;
    atomic_t live;
    int nr_threads;
    int quick_threads;
    struct list_head thread_head;
    unsigned int flags; // SIGNAL_*
    struct pid *pids[PIDTYPE_MAX]; // the group's identifiers (index 0 unused)
};

extern struct sighand_struct init_sighand;
extern struct signal_struct init_signals;
extern struct kmem_cache *sighand_cachep;
extern struct kmem_cache *signal_cachep;

void __cleanup_sighand(struct sighand_struct *sighand);
