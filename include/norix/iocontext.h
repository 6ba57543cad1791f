#pragma once
// I/O contexts: what the block layer keeps per task, or per group of tasks
// sharing it (CLONE_IO): the I/O priority and, for schedulers with
// per-process state, one icq per request queue (block/blk-ioc.cpp).
#include <norix/atomic.h>
#include <norix/list.h>
#include <norix/radix-tree.h>
#include <norix/rcupdate.h>
#include <norix/spinlock.h>
#include <norix/workqueue.h>

// Shares the parent's I/O context (the top bit of the clone flags).
#define CLONE_IO 0x80000000

enum {
    ICQ_EXITED = 1 << 2,
    ICQ_DESTROYED = 1 << 3,
};

struct request_queue;
struct kmem_cache;

// The first member of a scheduler's per-process, per-queue object.
struct io_cq {
    struct request_queue *q;
    struct io_context *ioc;
    union {
        struct list_head q_node;
        struct kmem_cache *__rcu_icq_cache;
    };
    union {
        struct hlist_node ioc_node;
        struct rcu_head __rcu_head;
    };
    unsigned int flags;
};

struct io_context {
    atomic_long_t refcount;
    atomic_t active_ref;
    unsigned short ioprio;
    spinlock_t lock;
    struct radix_tree_root icq_tree;
    struct io_cq __rcu *icq_hint;
    struct hlist_head icq_list;
    struct work_struct release_work;
};

struct task_struct;
int blk_ioc_init(void);
struct io_context *alloc_io_context(gfp_t gfp_flags, int node);
void put_io_context(struct io_context *ioc);
void exit_io_context(struct task_struct *task);
int __copy_io(unsigned long clone_flags, struct task_struct *tsk);
struct io_cq *ioc_lookup_icq(struct request_queue *q);
struct io_cq *ioc_find_get_icq(struct request_queue *q);
void ioc_clear_queue(struct request_queue *q);
