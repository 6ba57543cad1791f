#pragma once
// User namespaces: a view of user, group and project ids, each translated
// to kernel ids through a map written once; capabilities of credentials
// apply inside their namespace and its descendants.
#include <norix/types.h>
#include <norix/uidgid.h>
#include <norix/refcount.h>
#include <norix/atomic.h>
#include <norix/list.h>
#include <norix/init.h>
#include <norix/workqueue.h>

#define UID_GID_MAP_MAX_BASE_EXTENTS 5
#define UID_GID_MAP_MAX_EXTENTS 340

struct uid_gid_extent {
    u32 first;       // first id as seen inside the namespace
    u32 lower_first; // the id it maps to (a kernel id once installed)
    u32 count;
};

struct uid_gid_map {
    u32 nr_extents;
    union {
        struct uid_gid_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
        struct {
            struct uid_gid_extent *forward; // sorted by first
            struct uid_gid_extent *reverse; // sorted by lower_first
        };
    };
};

#define USERNS_SETGROUPS_ALLOWED 1UL
#define USERNS_INIT_FLAGS USERNS_SETGROUPS_ALLOWED

enum ucount_type {
    UCOUNT_USER_NAMESPACES,
    UCOUNT_PID_NAMESPACES,
    UCOUNT_UTS_NAMESPACES,
    UCOUNT_IPC_NAMESPACES,
    UCOUNT_NET_NAMESPACES,
    UCOUNT_MNT_NAMESPACES,
    UCOUNT_CGROUP_NAMESPACES,
    UCOUNT_TIME_NAMESPACES,
    UCOUNT_INOTIFY_INSTANCES,
    UCOUNT_INOTIFY_WATCHES,
    UCOUNT_COUNTS,
};

enum rlimit_type {
    UCOUNT_RLIMIT_NPROC,
    UCOUNT_RLIMIT_MSGQUEUE,
    UCOUNT_RLIMIT_SIGPENDING,
    UCOUNT_RLIMIT_MEMLOCK,
    UCOUNT_RLIMIT_COUNTS,
};

// What one user has created inside one user namespace; charges climb to
// the namespace owner's record in every ancestor.
struct ucounts {
    struct hlist_node node;
    struct user_namespace *ns;
    kuid_t uid;
    atomic_t count;
    atomic_long_t ucount[UCOUNT_COUNTS];
    atomic_long_t rlimit[UCOUNT_RLIMIT_COUNTS];
};

extern struct ucounts init_ucounts;

struct ucounts *alloc_ucounts(struct user_namespace *ns, kuid_t uid);
struct ucounts *get_ucounts(struct ucounts *ucounts);
void put_ucounts(struct ucounts *ucounts);
struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
long inc_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v);
long inc_rlimit_get_ucounts(struct ucounts *ucounts, enum rlimit_type type);
void dec_rlimit_put_ucounts(struct ucounts *ucounts, enum rlimit_type type);
bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit);
static inline long get_rlimit_value(struct ucounts *ucounts, enum rlimit_type type)
{
    return atomic_long_read(&ucounts->rlimit[type]);
}

struct dentry;
struct proc_ns_operations;

// The common header of every namespace kind.
struct ns_common {
    struct dentry *stashed; // the live namespace-file dentry, or null
    const struct proc_ns_operations *ops;
    unsigned int inum;
    refcount_t count;
};

struct user_namespace {
    struct uid_gid_map uid_map;
    struct uid_gid_map gid_map;
    struct uid_gid_map projid_map;
    struct user_namespace *parent;
    int level;
    kuid_t owner;
    kgid_t group;
    struct ns_common ns;
    unsigned long flags;
    bool parent_could_setfcap;
    struct ucounts *ucounts;
    long ucount_max[UCOUNT_COUNTS];
    long rlimit_max[UCOUNT_RLIMIT_COUNTS];
    struct work_struct work; // the deferred release
};

extern struct user_namespace init_user_ns;
struct mutex;
// Serialises map and "setgroups" writes and the reading of flags at creation.
extern struct mutex userns_state_mutex;

struct cred;
int create_user_ns(struct cred *new_cred);
int unshare_userns(unsigned long unshare_flags, struct cred **new_cred);

// Inode numbers of the initial namespaces' files.
#define PROC_IPC_INIT_INO 0xeffffffFU
#define PROC_UTS_INIT_INO 0xeffffffeU
#define PROC_USER_INIT_INO 0xeffffffdU
#define PROC_PID_INIT_INO 0xeffffffcU
#define PROC_CGROUP_INIT_INO 0xeffffffbU
#define PROC_TIME_INIT_INO 0xeffffffaU

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
    if (ns)
        refcount_inc(&ns->ns.count);
    return ns;
}
void __put_user_ns(struct user_namespace *ns);
static inline void put_user_ns(struct user_namespace *ns)
{
    if (ns && refcount_dec_and_test(&ns->ns.count))
        __put_user_ns(ns);
}

u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count);
u32 map_id_up(struct uid_gid_map *map, u32 id);

kuid_t make_kuid(struct user_namespace *ns, u32 uid);
kgid_t make_kgid(struct user_namespace *ns, u32 gid);
kprojid_t make_kprojid(struct user_namespace *ns, u32 projid);
u32 from_kuid(struct user_namespace *ns, kuid_t uid);
u32 from_kgid(struct user_namespace *ns, kgid_t gid);
u32 from_kprojid(struct user_namespace *ns, kprojid_t projid);
u32 from_kuid_munged(struct user_namespace *ns, kuid_t uid);
u32 from_kgid_munged(struct user_namespace *ns, kgid_t gid);
u32 from_kprojid_munged(struct user_namespace *ns, kprojid_t projid);
static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != (u32)-1; }
static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != (u32)-1; }

bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child);
bool current_in_userns(const struct user_namespace *target_ns);
bool userns_may_setgroups(const struct user_namespace *ns);

struct cred;
// The /proc/<pid>/ map and setgroups files of namespace ns, written by an
// opener with credentials opener_cred. Return the byte count or an error.
ssize_t proc_uid_map_write(struct user_namespace *ns, const struct cred *opener_cred, const char *buf, size_t count,
                           loff_t *ppos);
ssize_t proc_gid_map_write(struct user_namespace *ns, const struct cred *opener_cred, const char *buf, size_t count,
                           loff_t *ppos);
ssize_t proc_projid_map_write(struct user_namespace *ns, const struct cred *opener_cred, const char *buf,
                              size_t count, loff_t *ppos);
ssize_t proc_setgroups_write(struct user_namespace *ns, const char *buf, size_t count, loff_t *ppos);
// One line of a map file: extent idx as seen from the reader's namespace
// seq_ns; 0 when there is no such extent, else the length written.
int userns_map_show_line(struct user_namespace *ns, struct user_namespace *seq_ns, int map_kind, u32 idx, char *buf,
                         size_t size);
int proc_setgroups_show(struct user_namespace *ns, char *buf, size_t size);

enum { USERNS_UID_MAP, USERNS_GID_MAP, USERNS_PROJID_MAP };
