#pragma once
// Sysctl files: the table entries subsystems register under /proc/sys, the
// handlers that turn their variables into text and back, and the registry.
#include <norix/types.h>
#include <norix/atomic.h>
#include <norix/wait.h>
#include <norix/rbtree.h>
#include <norix/list.h>
#include <norix/rcupdate.h>
#include <norix/uidgid.h>
#include <norix/spinlock_types.h>

struct ctl_table;
struct ctl_table_root;
struct ctl_table_header;
struct ctl_dir;
struct completion;

// One read or write of a sysctl file: buffer holds the written bytes and a
// NUL, or the space to fill; *lenp is the byte count in and out, *ppos the
// file position the handler advances.
typedef int proc_handler(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

// Change notification a reader can poll for.
struct ctl_table_poll {
    atomic_t event;
    wait_queue_head_t wait;
};

#define __CTL_TABLE_POLL_INITIALIZER(name) \
    { .event = ATOMIC_INIT(0), .wait = __WAIT_QUEUE_HEAD_INITIALIZER(name.wait) }
#define DEFINE_CTL_TABLE_POLL(name) struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)

enum sysctl_table_type : u8 {
    SYSCTL_TABLE_TYPE_DEFAULT = 0,
    SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY = 1,
};

struct ctl_table {
    const char *procname;
    void *data;
    int maxlen;
    umode_t mode;
    enum sysctl_table_type type;
    proc_handler *proc_handler;
    struct ctl_table_poll *poll;
    void *extra1;
    void *extra2;
};

// Shared bounds for extra1 and extra2.
extern const int sysctl_vals[];
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_TWO ((void *)&sysctl_vals[2])
#define SYSCTL_THREE ((void *)&sysctl_vals[3])
#define SYSCTL_FOUR ((void *)&sysctl_vals[4])
#define SYSCTL_ONE_HUNDRED ((void *)&sysctl_vals[5])
#define SYSCTL_TWO_HUNDRED ((void *)&sysctl_vals[6])
#define SYSCTL_ONE_THOUSAND ((void *)&sysctl_vals[7])
#define SYSCTL_THREE_THOUSAND ((void *)&sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[9])
#define SYSCTL_MAXOLDUID ((void *)&sysctl_vals[10])
#define SYSCTL_NEG_ONE ((void *)&sysctl_vals[11])
extern const unsigned long sysctl_long_vals[];
#define SYSCTL_LONG_ZERO ((void *)&sysctl_long_vals[0])
#define SYSCTL_LONG_ONE ((void *)&sysctl_long_vals[1])
#define SYSCTL_LONG_MAX ((void *)&sysctl_long_vals[2])

// How a write at a non-zero file position is taken.
enum sysctl_writes_mode {
    SYSCTL_WRITES_LEGACY = -1,
    SYSCTL_WRITES_WARN = 0,
    SYSCTL_WRITES_STRICT = 1,
};
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dobool;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_douintvec;
proc_handler proc_douintvec_minmax;
proc_handler proc_dou8vec_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_dointvec_ms_jiffies_minmax;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
proc_handler proc_do_static_key;
int do_proc_douintvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos,
                      int (*conv)(unsigned long *lvalp, unsigned int *valp, int write, void *data), void *data);

// ---- The registry ----

struct ctl_node {
    struct rb_node node;
    struct ctl_table_header *header;
};

struct ctl_table_header {
    union {
        struct {
            const struct ctl_table *ctl_table;
            int ctl_table_size;
            int used;
            int count;
            int nreg;
        };
        struct rcu_head rcu;
    };
    struct completion *unregistering;
    const struct ctl_table *ctl_table_arg;
    struct ctl_table_root *root;
    struct ctl_table_set *set;
    struct ctl_dir *parent;
    struct ctl_node *node;
    struct hlist_head inodes; // procfs inodes of this header's entries
};

struct ctl_dir {
    struct ctl_table_header header;
    struct rb_root root;
};

struct ctl_table_set {
    int (*is_seen)(struct ctl_table_set *);
    struct ctl_dir dir;
};

struct ctl_table_root {
    struct ctl_table_set default_set;
    struct ctl_table_set *(*lookup)(struct ctl_table_root *root);
    void (*set_ownership)(struct ctl_table_header *head, kuid_t *uid, kgid_t *gid);
    int (*permissions)(struct ctl_table_header *head, const struct ctl_table *table);
};

struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
                                                 const struct ctl_table *table, size_t table_size);
struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table, size_t table_size);
#define register_sysctl(path, table) register_sysctl_sz(path, table, ARRAY_SIZE(table))
void unregister_sysctl_table(struct ctl_table_header *table);
struct ctl_table_header *register_sysctl_mount_point(const char *path);
void __register_sysctl_init(const char *path, const struct ctl_table *table, const char *table_name,
                            size_t table_size);
#define register_sysctl_init(path, table) __register_sysctl_init(path, table, #table, ARRAY_SIZE(table))
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root, int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);
void proc_sys_poll_notify(struct ctl_table_poll *poll);

int sysctl_init_bases(void);
bool sysctl_is_alias(char *param);
void do_sysctl_args(void);

// The registry as the /proc/sys files use it (sysctl_lock guards the tree
// and every header's counts).
extern spinlock_t sysctl_lock;
struct ctl_table_header *sysctl_root_header(void);
const struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir, const char *name,
                                   int namelen);
struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head);
void sysctl_head_finish(struct ctl_table_header *head);
void sysctl_head_get(struct ctl_table_header *head);
void sysctl_head_put_locked(struct ctl_table_header *head);
int sysctl_follow_link(struct ctl_table_header **phead, const struct ctl_table **pentry);
bool sysctl_is_seen(struct ctl_table_header *p);
// Entries of a directory in name order, skipping unregistering headers;
// each holds a use of its header until the next step.
void sysctl_first_entry(struct ctl_dir *dir, struct ctl_table_header **phead, const struct ctl_table **pentry);
void sysctl_next_entry(struct ctl_table_header **phead, const struct ctl_table **pentry);
