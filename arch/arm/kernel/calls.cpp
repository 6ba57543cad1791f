// The system-call table of the ARM EABI numbering. A number whose handler
// is not part of this kernel returns -ENOSYS through sys_ni_syscall.
#include <norix/syscalls.h>
#include <norix/sched/attr.h>
#include <norix/mm.h>

#define CALL(fn) ((syscall_fn_t)(fn))

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winitializer-overrides"
#pragma GCC diagnostic ignored "-Wcast-function-type-mismatch"
extern "C" const syscall_fn_t sys_call_table[NR_syscalls] = {
    [0 ... NR_syscalls - 1] = CALL(sys_ni_syscall),
    [0] = CALL(sys_restart_syscall),
    [1] = CALL(sys_exit),
    [20] = CALL(sys_getpid),
    [24] = CALL(sys_getuid16),
    [29] = CALL(sys_pause),
    [34] = CALL(sys_nice),
    [45] = CALL(sys_brk),
    [47] = CALL(sys_getgid16),
    [49] = CALL(sys_geteuid16),
    [50] = CALL(sys_getegid16),
    [64] = CALL(sys_getppid),
    [67] = CALL(sys_sigaction),
    [72] = CALL(sys_sigsuspend),
    [73] = CALL(sys_sigpending),
    [74] = CALL(sys_sethostname),
    [75] = CALL(sys_setrlimit),
    [91] = CALL(sys_munmap),
    [119] = CALL(sys_sigreturn_wrapper),
    [121] = CALL(sys_setdomainname),
    [122] = CALL(sys_newuname),
    [125] = CALL(sys_mprotect),
    [126] = CALL(sys_sigprocmask),
    [136] = CALL(sys_personality),
    [154] = CALL(sys_sched_setparam),
    [155] = CALL(sys_sched_getparam),
    [156] = CALL(sys_sched_setscheduler),
    [157] = CALL(sys_sched_getscheduler),
    [158] = CALL(sys_sched_yield),
    [159] = CALL(sys_sched_get_priority_max),
    [160] = CALL(sys_sched_get_priority_min),
    [161] = CALL(sys_sched_rr_get_interval_time32),
    [162] = CALL(sys_nanosleep_time32),
    [163] = CALL(sys_mremap),
    [173] = CALL(sys_rt_sigreturn_wrapper),
    [174] = CALL(sys_rt_sigaction),
    [175] = CALL(sys_rt_sigprocmask),
    [176] = CALL(sys_rt_sigpending),
    [179] = CALL(sys_rt_sigsuspend),
    [184] = CALL(sys_capget),
    [185] = CALL(sys_capset),
    [186] = CALL(sys_sigaltstack),
    [191] = CALL(sys_getrlimit),
    [192] = CALL(sys_mmap_pgoff),
    [199] = CALL(sys_getuid),
    [200] = CALL(sys_getgid),
    [201] = CALL(sys_geteuid),
    [202] = CALL(sys_getegid),
    [224] = CALL(sys_gettid),
    [241] = CALL(sys_sched_setaffinity),
    [242] = CALL(sys_sched_getaffinity),
    [248] = CALL(sys_exit_group),
    [256] = CALL(sys_set_tid_address),
    [345] = CALL(sys_getcpu),
    [369] = CALL(sys_prlimit64),
    [380] = CALL(sys_sched_setattr),
    [381] = CALL(sys_sched_getattr),
    [423] = CALL(sys_sched_rr_get_interval),
};
#pragma GCC diagnostic pop
