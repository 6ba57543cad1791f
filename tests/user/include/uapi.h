/* Constants and structures of the user ABI the test programs use. */
#ifndef USER_UAPI_H
#define USER_UAPI_H

#include "usys.h"

#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EIO 5
#define E2BIG 7
#define ECHILD 10
#define EAGAIN 11
#define ENOMEM 12
#define EFAULT 14
#define EBUSY 16
#define EINVAL 22
#define ENOSYS 38
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ERESTART_RESTARTBLOCK 516

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGRTMIN 32

#define ILL_ILLOPC 1
#define ILL_ILLTRP 4
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define BUS_ADRALN 1
#define BUS_ADRERR 2
#define TRAP_BRKPT 1
#define FPE_FLTINV 7

#define SA_NOCLDSTOP 0x00000001
#define SA_NOCLDWAIT 0x00000002
#define SA_SIGINFO 0x00000004
#define SA_THIRTYTWO 0x02000000
#define SA_RESTORER 0x04000000
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_RESETHAND 0x80000000

#define SIG_DFL ((void *)0)
#define SIG_IGN ((void *)1)
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

#define SS_ONSTACK 1
#define SS_DISABLE 2
#define SS_AUTODISARM (1u << 31)

#define WNOHANG 1
#define WUNTRACED 2

#define PROT_NONE 0
#define PROT_READ 1
#define PROT_WRITE 2
#define PROT_EXEC 4
#define MAP_SHARED 0x01
#define MAP_PRIVATE 0x02
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20

#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_CHILD_SETTID 0x01000000

/* The CPSR bits a handler or tracer may see. */
#define PSR_T_BIT 0x20
#define PSR_MODE_USR 0x10

typedef struct {
    unsigned long sig[2];
} sigset_t;

/* rt_sigaction's record: handler, flags, restorer, mask. */
struct k_sigaction {
    void *handler;
    unsigned long flags;
    void *restorer;
    sigset_t mask;
};

typedef struct {
    void *ss_sp;
    int ss_flags;
    size_t ss_size;
} stack_t;

typedef struct {
    int si_signo;
    int si_errno;
    int si_code;
    union {
        int pad[29];
        struct {
            pid_t pid;
            uid_t uid;
            int status;
        } chld;
        struct {
            void *addr;
        } fault;
        struct {
            pid_t pid;
            uid_t uid;
            int value;
        } rt;
    } u;
} siginfo_t;

struct sigcontext {
    unsigned long trap_no, error_code, oldmask;
    unsigned long arm_r0, arm_r1, arm_r2, arm_r3, arm_r4, arm_r5, arm_r6, arm_r7;
    unsigned long arm_r8, arm_r9, arm_r10, arm_fp, arm_ip, arm_sp, arm_lr, arm_pc, arm_cpsr;
    unsigned long fault_address;
};

#define VFP_MAGIC 0x56465001
#define VFP_STORAGE_SIZE 288

struct vfp_sigframe {
    unsigned long magic;
    unsigned long size;
    unsigned long long fpregs[32];
    unsigned long fpscr;
    unsigned long pad0;
    unsigned long fpexc, fpinst, fpinst2;
    unsigned long pad1;
};

struct ucontext {
    unsigned long uc_flags;
    struct ucontext *uc_link;
    stack_t uc_stack;
    struct sigcontext uc_mcontext;
    sigset_t uc_sigmask;
    int unused[30];
    unsigned long uc_regspace[128] __attribute__((aligned(8)));
};

/* The non-RT frame marker in uc_flags. */
#define UC_FLAGS_SIGFRAME 0x5ac3c35a

struct timespec {
    long tv_sec;
    long tv_nsec;
};

#endif
