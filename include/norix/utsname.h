#pragma once
// The system's names as uname(2) reports them.
#include <norix/types.h>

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
};

extern struct uts_namespace init_uts_ns;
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
