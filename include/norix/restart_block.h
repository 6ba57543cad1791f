#pragma once
// How an interrupted system call continues: the restart system call runs
// `fn` with the state the interrupted call left here.
#include <norix/types.h>

struct old_timespec32;
struct __kernel_timespec;
struct pollfd;

struct restart_block {
    long (*fn)(struct restart_block *);
    union {
        // An interrupted nanosleep.
        struct {
            int clockid;
            int type; // enum timespec_type
            union {
                struct __kernel_timespec *rmtp;
                struct old_timespec32 *compat_rmtp;
            };
            u64 expires; // absolute hard expiry
        } nanosleep;
        // An interrupted poll: the same absolute deadline on restart.
        struct {
            struct pollfd *ufds;
            int nfds;
            int has_timeout;
            unsigned long tv_sec;
            unsigned long tv_nsec;
        } poll;
    };
};

// The restart function of a call that must not be restarted: -EINTR.
long do_no_restart_syscall(struct restart_block *parm);
