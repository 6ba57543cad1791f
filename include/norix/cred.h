#pragma once
// Credentials: the security identity of a task (or an opened file). A cred
// is never changed once published: changes are made on a private copy
// (prepare_creds) that is then installed whole (commit_creds) or dropped
// (abort_creds). Readers of another task's creds use RCU.
#include <norix/types.h>
#include <norix/list.h>
#include <norix/refcount.h>
#include <norix/uidgid.h>
#include <norix/capability.h>
#include <norix/rcupdate.h>
#include <norix/bug.h>
#include <norix/init.h>

struct task_struct;
struct user_namespace;
struct ucounts;
struct key;

// Sorted supplementary groups.
struct group_info {
    refcount_t usage;
    int ngroups;
    kgid_t gid[];
};

// One record per user id.
struct user_struct {
    refcount_t __count;
    struct hlist_node uidhash_node; // on its uidhash_table chain
    kuid_t uid;
    // Pipe buffer slots charged to the user over all its pipes.
    atomic_long_t pipe_bufs;
    // Descriptors the user has in flight over Unix sockets.
    unsigned long unix_inflight;
};

struct cred {
    refcount_t usage;
    kuid_t uid;   // real user
    kgid_t gid;   // real group
    kuid_t suid;  // saved set-user id
    kgid_t sgid;
    kuid_t euid;  // effective: permission checks, ownership of new objects
    kgid_t egid;
    kuid_t fsuid; // file-system access
    kgid_t fsgid;
    unsigned int securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;
    kernel_cap_t cap_ambient;
    unsigned char jit_keyring;
    struct key *session_keyring;
    struct key *process_keyring;
    struct key *thread_keyring;
    struct key *request_key_auth;
    struct user_struct *user;
    struct user_namespace *user_ns;
    struct ucounts *ucounts;
    struct group_info *group_info;
    // non_rcu set: never seen by RCU readers, freed at once.
    union {
        int non_rcu;
        struct callback_head rcu;
    };
};

extern struct cred init_cred;
extern struct group_info init_groups;
extern struct user_struct root_user;

void __put_cred(struct cred *cred);

static inline struct cred *get_new_cred(struct cred *cred)
{
    refcount_inc(&cred->usage);
    return cred;
}

static inline const struct cred *get_cred(const struct cred *cred)
{
    struct cred *nonconst_cred = const_cast<struct cred *>(cred);
    if (!cred)
        return cred;
    nonconst_cred->non_rcu = 0;
    return get_new_cred(nonconst_cred);
}

static inline void put_cred(const struct cred *cred)
{
    struct cred *c = const_cast<struct cred *>(cred);
    if (c && refcount_dec_and_test(&c->usage))
        __put_cred(c);
}

struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
const struct cred *get_task_cred(struct task_struct *task);
int set_cred_ucounts(struct cred *new_cred);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);
int cred_fscmp(const struct cred *a, const struct cred *b);
void __init cred_init(void);

// A child shares its parent's credentials or gets a copy; the references
// are dropped by exit_creds.
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);

static inline struct group_info *get_group_info(struct group_info *gi)
{
    refcount_inc(&gi->usage);
    return gi;
}
void put_group_info(struct group_info *gi);
// Whether the caller's fsgid or one of its supplementary groups is grp.
bool in_group_p(kgid_t grp);
static inline struct user_struct *get_uid(struct user_struct *u)
{
    refcount_inc(&u->__count);
    return u;
}
void free_uid(struct user_struct *up);
struct user_struct *alloc_uid(kuid_t uid);
struct user_struct *find_user(kuid_t uid);

// Supplementary groups.
struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
void groups_sort(struct group_info *group_info);
int groups_search(const struct group_info *group_info, kgid_t grp);
void set_groups(struct cred *new_cred, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
bool may_setgroups(void);

#define current_cred() (current->cred)
#define current_real_cred() (current->real_cred)
#define current_user_ns() (current_cred()->user_ns)
#define current_uid() (current_cred()->uid)
#define current_euid() (current_cred()->euid)
#define current_gid() (current_cred()->gid)
#define current_egid() (current_cred()->egid)
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)

// The task's objective creds; the caller holds the RCU read lock.
#define __task_cred(task) rcu_dereference((task)->real_cred)

// The per-user counts the task is charged to (its real credentials'), and
// its real user (read under RCU by the caller or the task's own).
#define task_ucounts(task) ((task)->real_cred->ucounts)
#define task_uid(task) (__task_cred(task)->uid)
