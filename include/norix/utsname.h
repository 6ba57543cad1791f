#pragma once
// The system's names as uname(2) reports them.
#include <norix/types.h>
#include <norix/user_namespace.h>

struct rw_semaphore;

#define __NEW_UTS_LEN 64

struct new_utsname {
    char sysname[__NEW_UTS_LEN + 1];
    char nodename[__NEW_UTS_LEN + 1];
    char release[__NEW_UTS_LEN + 1];
    char version[__NEW_UTS_LEN + 1];
    char machine[__NEW_UTS_LEN + 1];
    char domainname[__NEW_UTS_LEN + 1];
};

struct uts_namespace {
    struct new_utsname name;
    struct user_namespace *user_ns; // owner, referenced
    struct ucounts *ucounts;        // the creator's counts, charged one UTS namespace
    struct ns_common ns;
};

extern struct uts_namespace init_uts_ns;
// Writers of the host and domain names hold it for writing.
extern struct rw_semaphore uts_sem;

struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
                                   struct uts_namespace *old_ns);
void free_uts_ns(struct uts_namespace *ns);
void uts_ns_init(void);

static inline void get_uts_ns(struct uts_namespace *ns) { refcount_inc(&ns->ns.count); }
static inline void put_uts_ns(struct uts_namespace *ns)
{
    if (refcount_dec_and_test(&ns->ns.count))
        free_uts_ns(ns);
}

// The names of the current task's UTS namespace.
struct new_utsname *utsname(void);
struct new_utsname *init_utsname(void);
// "Norix version ..." line printed first at boot.
extern const char norix_banner[];

// Guards the names: read for a copy, written for a change.
struct rw_semaphore;
extern struct rw_semaphore uts_sem;

// The entries of /proc/sys/kernel whose pollers a change wakes.
enum uts_proc {
    UTS_PROC_ARCH,
    UTS_PROC_OSTYPE,
    UTS_PROC_OSRELEASE,
    UTS_PROC_VERSION,
    UTS_PROC_HOSTNAME,
    UTS_PROC_DOMAINNAME,
};
void uts_proc_notify(enum uts_proc proc);
