#pragma once
// Descriptor tables: a task's open files by number.
#include <norix/atomic.h>
#include <norix/spinlock.h>
#include <norix/wait.h>
#include <norix/rcupdate.h>
#include <norix/compiler.h>

struct task_struct;
struct file;

// Slots of the table embedded in every files_struct: one bitmap word.
#define NR_OPEN_DEFAULT BITS_PER_LONG

// One generation of the descriptor array.
struct fdtable {
    unsigned int max_fds; // a multiple of 32
    struct file **fd;     // slots, read under RCU
    unsigned long *close_on_exec;
    unsigned long *open_fds; // allocated, including reserved-but-empty
    unsigned long *full_fds_bits; // bit w: word w of open_fds is all ones
    struct rcu_head rcu;
};

struct files_struct {
    atomic_t count; // tasks and transient users sharing the table
    bool resize_in_progress;
    wait_queue_head_t resize_wait;
    struct fdtable *fdt; // current generation, published with RCU
    struct fdtable fdtab;
    // Guards the bitmaps, the slots, next_fd and growth.
    spinlock_t file_lock __aligned(64);
    unsigned int next_fd; // no free descriptor lies below it
    unsigned long close_on_exec_init[1];
    unsigned long open_fds_init[1];
    unsigned long full_fds_bits_init[1];
    struct file *fd_array[NR_OPEN_DEFAULT];
};

static inline struct fdtable *files_fdtable(struct files_struct *files) { return READ_ONCE(files->fdt); }

extern struct files_struct init_files;
extern struct kmem_cache *files_cachep;
extern unsigned int sysctl_nr_open;

void files_struct_init(struct files_struct *files);
void exit_files(struct task_struct *tsk);
void put_files_struct(struct files_struct *files);
struct files_struct *dup_fd(struct files_struct *oldf, unsigned int max_fds, int *errorp);
void do_close_on_exec(struct files_struct *files);
int iterate_fd(struct files_struct *files, unsigned n, int (*f)(const void *, struct file *, unsigned), const void *p);
struct file *task_lookup_fd_rcu(struct task_struct *task, unsigned int fd);
struct file *task_lookup_next_fd_rcu(struct task_struct *task, unsigned int *fd);
int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);
int unshare_fd(unsigned long unshare_flags, unsigned int max_fds, struct files_struct **new_fdp);

#define CLOSE_RANGE_UNSHARE (1U << 1)
#define CLOSE_RANGE_CLOEXEC (1U << 2)
