// System-call pieces: restart codes around signal delivery, the ARM-private
// calls, the table's unbuilt slots, identities, UTS names and limits.
#include <norix/syscalls.h>
#include <norix/signal.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/cred.h>
#include <norix/utsname.h>
#include <norix/uaccess.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/errno.h>
#include <asm/ptrace.h>
#include <asm/signal_restart.h>
#include <asm/cacheflush.h>
#include <norix/sched/attr.h>
#include <norix/mm.h>
#include <host/layer.h>
#include <norix/hrtimer.h>

#include <gtest/gtest.h>
#include <vector>
#include <cstdlib>

struct pid_namespace init_pid_ns;
struct uts_namespace init_uts_ns = { .name = { "Norix", "(none)", "0.1.0", "#1", "armv7l", "(none)" } };
unsigned int elf_hwcap;

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
    return type == PIDTYPE_TGID ? task->tgid : task->pid;
}
struct task_struct *find_task_by_vpid(pid_t nr) { return nullptr; }
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk) { return &init_pid_ns; }
struct task_struct *get_task_struct(struct task_struct *t) { return t; }
void put_task_struct(struct task_struct *t) {}
long sys_personality(unsigned int personality) { return 0; }
// Credential changes ask program loading for the dumpability only.
int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value) {}
long sys_nanosleep_time32(const struct old_timespec32 *, struct old_timespec32 *) { return 0; }
long sys_ni_syscall(void) { return -ENOSYS; }
// The process calls are tested with their own code; the table only needs
// them to exist.
long sys_fork(void) { return 0; }
long sys_vfork(void) { return 0; }
long sys_clone(unsigned long, unsigned long, int *, unsigned long, int *) { return 0; }
long sys_clone3(const struct clone_args *, size_t) { return 0; }
long sys_wait4(pid_t, int *, int, struct rusage *) { return 0; }
long sys_waitid(int, pid_t, void *, int, struct rusage *) { return 0; }
long sys_ptrace(long, long, unsigned long, unsigned long) { return 0; }
long sys_kill(pid_t, int) { return 0; }
long sys_tkill(pid_t, int) { return 0; }
long sys_tgkill(pid_t, pid_t, int) { return 0; }
long sys_rt_sigqueueinfo(pid_t, int, const void *) { return 0; }
long sys_rt_tgsigqueueinfo(pid_t, pid_t, int, const void *) { return 0; }
long sys_getrusage(int, struct rusage *) { return 0; }
long sys_times(struct tms *) { return 0; }
long sys_sysinfo(struct sysinfo *) { return 0; }
long sys_setpriority(int, int, int) { return 0; }
long sys_getpriority(int, int) { return 0; }
long sys_setpgid(pid_t, pid_t) { return 0; }
long sys_getpgid(pid_t) { return 0; }
long sys_getpgrp(void) { return 0; }
long sys_getsid(pid_t) { return 0; }
long sys_setsid(void) { return 0; }
long sys_setuid(uid_t uid) { return 0; }
long sys_setgid(gid_t gid) { return 0; }
long sys_setreuid(uid_t ruid, uid_t euid) { return 0; }
long sys_setregid(gid_t rgid, gid_t egid) { return 0; }
long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid) { return 0; }
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid) { return 0; }
long sys_getresuid(uid_t *ruidp, uid_t *euidp, uid_t *suidp) { return 0; }
long sys_getresgid(gid_t *rgidp, gid_t *egidp, gid_t *sgidp) { return 0; }
long sys_setfsuid(uid_t uid) { return 0; }
long sys_setfsgid(gid_t gid) { return 0; }
long sys_setuid16(u16 uid) { return 0; }
long sys_setgid16(u16 gid) { return 0; }
long sys_setreuid16(u16 ruid, u16 euid) { return 0; }
long sys_setregid16(u16 rgid, u16 egid) { return 0; }
long sys_setresuid16(u16 ruid, u16 euid, u16 suid) { return 0; }
long sys_setresgid16(u16 rgid, u16 egid, u16 sgid) { return 0; }
long sys_getresuid16(u16 *ruidp, u16 *euidp, u16 *suidp) { return 0; }
long sys_getresgid16(u16 *rgidp, u16 *egidp, u16 *sgidp) { return 0; }
long sys_setfsuid16(u16 uid) { return 0; }
long sys_setfsgid16(u16 gid) { return 0; }
void retarget_shared_pending(struct task_struct *, sigset_t *) {}
int dequeue_signal(struct task_struct *, sigset_t *, kernel_siginfo_t *, enum pid_type *) { return 0; }
int schedule_hrtimeout_range(ktime_t *, u64, const enum hrtimer_mode) { return 0; }
long sys_clock_gettime(int, struct __kernel_timespec *) { return 0; }
long sys_clock_gettime32(int, struct old_timespec32 *) { return 0; }
long sys_clock_settime(int, const struct __kernel_timespec *) { return 0; }
long sys_clock_settime32(int, const struct old_timespec32 *) { return 0; }
long sys_clock_getres(int, struct __kernel_timespec *) { return 0; }
long sys_clock_getres_time32(int, struct old_timespec32 *) { return 0; }
long sys_clock_nanosleep(int, int, const struct __kernel_timespec *, struct __kernel_timespec *) { return 0; }
long sys_clock_nanosleep_time32(int, int, const struct old_timespec32 *, struct old_timespec32 *) { return 0; }
long sys_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return 0; }
// Delivery: nothing is dequeued; the flag is cleared so the work loop
// ends (the signals stay queued).
bool get_signal(struct ksignal *ksig)
{
    clear_bit(TIF_SIGPENDING, &current->thread_info.flags);
    return false;
}
// Table entries whose handlers other tests cover.
void handle_signal(struct ksignal *ksig, struct pt_regs *regs) {}
int ptrace_report_syscall(unsigned long message) { return 0; }
void task_work_run(void) {}

// What the trap paths were asked to do.
// The UTS sysctl files' poll notification, recorded.
static std::vector<int> uts_notified;
void uts_proc_notify(enum uts_proc proc) { uts_notified.push_back(proc); }

namespace {
struct Raised {
    int sig, code;
    unsigned long addr;
};
std::vector<Raised> raised;
std::vector<std::pair<unsigned long, unsigned long>> coherent;
} // namespace

int force_sig_fault(int sig, int code, void *addr)
{
    raised.push_back({ sig, code, (unsigned long)addr });
    return 0;
}
void die(const char *str, struct pt_regs *regs, int err) { ADD_FAILURE() << "die: " << str; }
void arm_notify_die(const char *str, struct pt_regs *regs, int signo, int si_code, void *addr, unsigned long err,
                    unsigned long trap)
{
    current->thread.error_code = err;
    current->thread.trap_no = trap;
    force_sig_fault(signo, si_code, addr);
}
static int record_coherent(unsigned long start, unsigned long end)
{
    coherent.push_back({ start, end });
    return 0;
}
struct cpu_cache_fns cpu_cache = { .coherent_user_range = record_coherent };

namespace {

class Syscalls : public ::testing::Test {
protected:
    struct task_struct task {}, parent {};
    struct signal_struct signal {};
    struct sighand_struct sighand {};
    struct pt_regs regs {};
    unsigned char user[4096] = {};
    static constexpr unsigned long UBASE = 0x50000;

    void SetUp() override
    {
        raised.clear();
        coherent.clear();
        parent.pid = parent.tgid = 1;
        task.pid = 42;
        task.tgid = 40;
        task.real_parent = &parent;
        task.group_leader = &task;
        task.real_cred = task.cred = get_cred(&init_cred);
        get_cred(&init_cred);
        task.signal = &signal;
        task.sighand = &sighand;
        spin_lock_init(&sighand.siglock);
        spin_lock_init(&task.alloc_lock);
        init_sigpending(&task.pending);
        init_sigpending(&signal.shared_pending);
        for (auto &r : signal.rlim)
            r = { RLIM_INFINITY, RLIM_INFINITY };
        host_current_task = &task;
        host_user_map(UBASE, user, sizeof(user));
        regs.ARM_cpsr = USR_MODE;
    }
    void TearDown() override
    {
        host_user_unmap_all();
        exit_creds(&task);
        host_current_task = nullptr;
        host_rcu_flush();
    }
    void *uaddr(unsigned long off = 0) { return (void *)(UBASE + off); }
};

// An interrupted call: where the PC and r0 end up, with and without a
// handler, in ARM and Thumb state.
TEST_F(Syscalls, RestartCodes)
{
    struct Case {
        long ret;
        bool handler;
        unsigned long sa_flags;
        bool thumb;
        long want_r0;  // 0x1234 is the first argument as passed
        bool rewound;  // the PC points at the SVC again
        int in_kernel; // the restart code returned without a handler
    } cases[] = {
        { -ERESTARTSYS, true, SA_RESTART, false, 0x1234, true, 0 },
        { -ERESTARTSYS, true, 0, false, -EINTR, false, 0 },
        { -ERESTARTNOINTR, true, 0, false, 0x1234, true, 0 },
        { -ERESTARTNOHAND, true, SA_RESTART, false, -EINTR, false, 0 },
        { -ERESTART_RESTARTBLOCK, true, SA_RESTART, true, -EINTR, false, 0 },
        { -ERESTARTSYS, false, 0, true, 0x1234, false, 1 },
        { -ERESTARTNOHAND, false, 0, false, 0x1234, false, 1 },
        { -ERESTART_RESTARTBLOCK, false, 0, false, 0x1234, false, -1 },
        { -EINTR, true, 0, false, -EINTR, false, 0 },
        { 5, false, 0, false, 5, false, 0 },
    };
    for (const auto &c : cases) {
        struct pt_regs r = {};
        r.ARM_cpsr = USR_MODE | (c.thumb ? PSR_T_BIT : 0);
        r.ARM_pc = 0x8004;
        r.ARM_r0 = (unsigned long)c.ret;
        r.ARM_ORIG_r0 = 0x1234;
        unsigned long svc = 0x8004 - (c.thumb ? 2 : 4);
        struct syscall_restart sr = {};
        syscall_restart_prepare(&r, &sr);
        int in_kernel = 0;
        if (c.handler)
            syscall_restart_for_handler(&r, &sr, c.sa_flags);
        else
            in_kernel = syscall_restart_without_handler(&r, &sr);
        EXPECT_EQ((long)r.ARM_r0, c.want_r0) << c.ret;
        EXPECT_EQ(r.ARM_pc, c.rewound ? svc : 0x8004UL) << c.ret;
        EXPECT_EQ(in_kernel, c.in_kernel) << c.ret;
    }

    // A tracer that moved the PC keeps its choice.
    struct pt_regs r = {};
    r.ARM_cpsr = USR_MODE;
    r.ARM_pc = 0x8004;
    r.ARM_r0 = (unsigned long)-ERESTARTSYS;
    struct syscall_restart sr = {};
    syscall_restart_prepare(&r, &sr);
    r.ARM_pc = 0x9000;
    syscall_restart_for_handler(&r, &sr, 0);
    EXPECT_EQ(r.ARM_pc, 0x9000UL);
    EXPECT_EQ(syscall_restart_without_handler(&r, &sr), 0);
}

TEST_F(Syscalls, ArmPrivateCalls)
{
    regs.ARM_pc = 0x10008;
    regs.ARM_r0 = 0xcafe;
    EXPECT_EQ(arm_syscall(0xf0005, &regs), 0);
    EXPECT_EQ(task.thread_info.tp_value[0], 0xcafeUL);
    EXPECT_EQ((unsigned long)arm_syscall(0xf0006, &regs), 0xcafeUL);
    EXPECT_EQ(arm_syscall(0xf0007, &regs), -ENOSYS);
    EXPECT_EQ(arm_syscall(0xf07ff, &regs), -ENOSYS);
    EXPECT_EQ(arm_syscall(0xf0003, &regs), 0); // 26-bit: not on ARMv7
    EXPECT_TRUE(raised.empty() == false && raised.back().sig == SIGILL);
    raised.clear();

    // Beyond the probe range: SIGILL at the SVC, with the number recorded.
    EXPECT_EQ(arm_syscall(0xf0800, &regs), 0);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].sig, SIGILL);
    EXPECT_EQ(raised[0].code, ILL_ILLTRP);
    EXPECT_EQ(raised[0].addr, 0x10004UL);
    EXPECT_EQ(task.thread.error_code, 0xf0800UL);
    EXPECT_EQ(task.thread.trap_no, 0UL);
    regs.ARM_cpsr |= PSR_T_BIT;
    arm_syscall(0x100000, &regs);
    EXPECT_EQ(raised.back().addr, 0x10006UL);

    // The breakpoint call reports the SVC itself.
    regs.ARM_cpsr = USR_MODE;
    regs.ARM_pc = 0x10008;
    arm_syscall(0xf0001, &regs);
    EXPECT_EQ(regs.ARM_pc, 0x10004UL);
    EXPECT_EQ(raised.back().sig, SIGTRAP);
}

TEST_F(Syscalls, CacheFlushChecksItsRange)
{
    auto flush = [&](unsigned long start, unsigned long end, unsigned long flags) {
        regs.ARM_r0 = start;
        regs.ARM_r1 = end;
        regs.ARM_r2 = flags;
        return arm_syscall(0xf0002, &regs);
    };
    EXPECT_EQ(flush(0x2000, 0x1000, 0), -EINVAL);
    EXPECT_EQ(flush(0x1000, 0x2000, 1), -EINVAL);
    EXPECT_EQ(flush(0xbeff0000, 0xbf000004, 0), -EFAULT);
    EXPECT_EQ(flush(0x3000, 0x3000, 0), 0);
    EXPECT_TRUE(coherent.empty());
    EXPECT_EQ(flush(0x1800, 0x3900, 0), 0);
    ASSERT_EQ(coherent.size(), 3u); // a page at a time
    EXPECT_EQ(coherent[0], std::make_pair(0x1800UL, 0x2800UL));
    EXPECT_EQ(coherent[2], std::make_pair(0x3800UL, 0x3900UL));
}

TEST_F(Syscalls, TableSlots)
{
    EXPECT_EQ(sys_call_table[7], (syscall_fn_t)sys_ni_syscall);
    EXPECT_EQ(sys_call_table[455], (syscall_fn_t)sys_ni_syscall);
    EXPECT_EQ(sys_call_table[64], (syscall_fn_t)sys_getppid);
    EXPECT_EQ(sys_call_table[122], (syscall_fn_t)sys_newuname);
    EXPECT_EQ(sys_call_table[0], (syscall_fn_t)sys_restart_syscall);
}

TEST_F(Syscalls, IdentitiesAndNames)
{
    EXPECT_EQ(sys_getppid(), 1);
    EXPECT_EQ(sys_getpid(), 40);
    EXPECT_EQ(sys_gettid(), 42);
    EXPECT_EQ(sys_getuid(), 0);
    struct cred *c = prepare_creds();
    c->euid = KUIDT_INIT(70000);
    commit_creds(c);
    EXPECT_EQ(sys_geteuid(), 70000);
    EXPECT_EQ(sys_geteuid16(), 65534);

    ASSERT_EQ(sys_newuname((struct new_utsname *)uaddr()), 0);
    auto *u = (struct new_utsname *)user;
    EXPECT_STREQ(u->sysname, "Norix");
    EXPECT_STREQ(u->machine, "armv7l");
    EXPECT_EQ(sys_newuname((struct new_utsname *)uaddr(4000)), -EFAULT);

    // Host names: 64 bytes fit, 65 do not; reading returns the zero too.
    c = prepare_creds();
    c->euid = KUIDT_INIT(0);
    commit_creds(c);
    memset(user, 'h', 64);
    uts_notified.clear();
    EXPECT_EQ(sys_sethostname((char *)uaddr(), 64), 0);
    EXPECT_EQ(sys_sethostname((char *)uaddr(), 65), -EINVAL);
    EXPECT_EQ(sys_setdomainname((char *)uaddr(), 3), 0);
    // Pollers of the sysctl files hear of each change, and only of those.
    EXPECT_EQ(uts_notified, (std::vector<int>{ UTS_PROC_HOSTNAME, UTS_PROC_DOMAINNAME }));
    memset(user + 100, 0x55, 100);
    EXPECT_EQ(sys_gethostname((char *)uaddr(100), 100), 0);
    EXPECT_EQ(user[100 + 63], 'h');
    EXPECT_EQ(user[100 + 64], 0);
    EXPECT_EQ(user[100 + 65], 0x55);
    EXPECT_EQ(sys_gethostname((char *)uaddr(), -1), -EINVAL);
    c = prepare_creds();
    c->cap_effective = CAP_EMPTY_SET;
    commit_creds(c);
    EXPECT_EQ(sys_sethostname((char *)uaddr(), 4), -EPERM);
    strcpy(init_uts_ns.name.nodename, "(none)");
}

TEST_F(Syscalls, ResourceLimits)
{
    struct rlimit *r = (struct rlimit *)uaddr();
    auto *k = (struct rlimit *)user;
    *k = { 10, 5 };
    EXPECT_EQ(sys_setrlimit(RLIMIT_NPROC, r), -EINVAL);
    *k = { 10, 20 };
    EXPECT_EQ(sys_setrlimit(RLIMIT_NPROC, r), 0);
    EXPECT_EQ(sys_setrlimit(16, r), -EINVAL);
    *k = {};
    EXPECT_EQ(sys_getrlimit(RLIMIT_NPROC, r), 0);
    EXPECT_EQ(k->rlim_cur, 10UL);
    EXPECT_EQ(k->rlim_max, 20UL);

    // Raising the hard limit needs CAP_SYS_RESOURCE; lowering never does.
    struct cred *c = prepare_creds();
    c->cap_effective = CAP_EMPTY_SET;
    commit_creds(c);
    *k = { 10, 30 };
    EXPECT_EQ(sys_setrlimit(RLIMIT_NPROC, r), -EPERM);
    *k = { 5, 15 };
    EXPECT_EQ(sys_setrlimit(RLIMIT_NPROC, r), 0);
    *k = { 5, 20 };
    EXPECT_EQ(sys_setrlimit(RLIMIT_NPROC, r), -EPERM);

    // prlimit64: a soft value with a high word is infinity; infinity reads
    // back as all ones.
    struct rl64 {
        u64 cur, max;
    };
    auto *n64 = (rl64 *)(user + 256);
    auto *o64 = (rl64 *)(user + 512);
    *n64 = { 0x100000000ULL, 15 };
    EXPECT_EQ(sys_prlimit64(0, RLIMIT_NPROC, (const struct rlimit64 *)uaddr(256), (struct rlimit64 *)uaddr(512)),
              -EINVAL); // infinity above the hard limit of 15
    *n64 = { 7, 15 };
    EXPECT_EQ(sys_prlimit64(0, RLIMIT_NPROC, (const struct rlimit64 *)uaddr(256), (struct rlimit64 *)uaddr(512)), 0);
    EXPECT_EQ(o64->cur, 5u);
    EXPECT_EQ(sys_prlimit64(0, 4, nullptr, (struct rlimit64 *)uaddr(512)), 0);
    EXPECT_EQ(o64->cur, ~0ULL);
    EXPECT_EQ(sys_prlimit64(99, RLIMIT_NPROC, nullptr, (struct rlimit64 *)uaddr(512)), -ESRCH);
}

} // namespace

// Only user mode with IRQs enabled may be returned to; anything else is
// forced to user mode, keeping the condition flags and the Thumb bit.
TEST_F(Syscalls, UserRegisterCheck)
{
    struct Case {
        unsigned long cpsr;
        bool valid;
        unsigned long after;
    } cases[] = {
        { USR_MODE, true, USR_MODE },
        { USR_MODE | PSR_T_BIT | PSR_N_BIT | PSR_C_BIT, true, USR_MODE | PSR_T_BIT | PSR_N_BIT | PSR_C_BIT },
        // F and A are cleared, not refused.
        { USR_MODE | PSR_F_BIT | PSR_A_BIT, true, USR_MODE },
        { USR_MODE | PSR_I_BIT, false, USR_MODE },
        { SVC_MODE | PSR_Z_BIT, false, USR_MODE | PSR_Z_BIT },
        { SYSTEM_MODE | PSR_T_BIT, false, USR_MODE | PSR_T_BIT },
        { MON_MODE | PSR_I_BIT | PSR_F_BIT, false, USR_MODE },
        // A 26-bit user mode only with the 26-bit capability, never here.
        { 0, false, USR_MODE },
    };
    for (const auto &c : cases) {
        regs.ARM_cpsr = c.cpsr;
        EXPECT_EQ(valid_user_regs(&regs), c.valid) << std::hex << c.cpsr;
        EXPECT_EQ(regs.ARM_cpsr, c.after) << std::hex << c.cpsr;
    }
}

