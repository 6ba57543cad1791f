#pragma once
// Signal sets, pending sets, queued instances and handler records.
#include <norix/types.h>
#include <norix/list.h>
#include <uapi/asm-generic/signal.h>

// Signal n is bit n - 1: word (n - 1) / 32, bit (n - 1) % 32. Eight
// bytes, as user space passes it.
typedef struct {
    u32 sig[_NSIG_WORDS];
} sigset_t;
static_assert(sizeof(sigset_t) == 8);

typedef void (*__sighandler_t)(int);
typedef void (*__sigrestore_t)(void);

struct sigaction {
    __sighandler_t sa_handler;
    unsigned long sa_flags;
    __sigrestore_t sa_restorer;
    sigset_t sa_mask;
};

struct k_sigaction {
    struct sigaction sa;
};

// The first 32 bytes of the user-visible siginfo.
typedef struct kernel_siginfo {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        struct { // SIL_KILL, SIL_RT
            int _pid;
            u32 _uid;
            union {
                int sival_int;
                void *sival_ptr;
            } _sigval;
        } _kill;
        struct { // SIL_TIMER
            int _tid;
            int _overrun;
            union {
                int sival_int;
                void *sival_ptr;
            } _sigval;
            int _sys_private;
        } _timer;
        struct { // SIL_CHLD
            int _pid;
            u32 _uid;
            int _status;
            long _utime;
            long _stime;
        } _sigchld;
        struct { // SIL_FAULT*
            void *_addr;
            union {
                int _trapno;
                short _addr_lsb;
                struct {
                    short _dummy_bnd;
                    void *_lower;
                    void *_upper;
                } _addr_bnd;
                struct {
                    short _dummy_pkey;
                    u32 _pkey;
                } _addr_pkey;
                struct {
                    unsigned long _data;
                    u32 _type;
                    u32 _flags;
                } _perf;
            };
        } _sigfault;
        struct { // SIL_POLL
            long _band;
            int _fd;
        } _sigpoll;
        struct { // SIL_SYS
            void *_call_addr;
            int _syscall;
            unsigned int _arch;
        } _sigsys;
        u32 _words[5];
    } _sifields;
} kernel_siginfo_t;

#ifdef __NORIX_HOST__
// Host tests see the C library's signal header first: these names win.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmacro-redefined"
#endif
#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_value _sifields._kill._sigval
#define si_int _sifields._kill._sigval.sival_int
#define si_ptr _sifields._kill._sigval.sival_ptr
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_addr _sifields._sigfault._addr
#define si_trapno _sifields._sigfault._trapno
#define si_addr_lsb _sifields._sigfault._addr_lsb
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd
#define si_call_addr _sifields._sigsys._call_addr
#define si_syscall _sifields._sigsys._syscall
#define si_arch _sifields._sigsys._arch
#ifdef __NORIX_HOST__
#pragma GCC diagnostic pop
#endif

#define SI_MAX_SIZE 128

// A pending set: queued instances (oldest first) and the signals pending.
struct sigpending {
    struct list_head list;
    sigset_t signal;
};

struct ucounts;

// One queued instance.
struct sigqueue {
    struct list_head list;
    int flags; // SIGQUEUE_PREALLOC: owned by a POSIX timer
    kernel_siginfo_t info;
    struct ucounts *ucounts;
};

#define SIGQUEUE_PREALLOC 1
