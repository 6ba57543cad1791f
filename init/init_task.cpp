// The boot task: the first task_struct and its stack, used by the boot CPU
// from the moment the MMU is on, and the records it starts with.
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/cred.h>
#include <norix/fdtable.h>
#include <norix/fs_struct.h>
#include <norix/nsproxy.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/user_namespace.h>
#include <norix/compiler.h>
#include "../kernel/sched/sched.h"

// The boot code sets SP to the top of this before entering start_kernel;
// its own section keeps it THREAD_SIZE aligned.
#ifdef __NORIX_HOST__
union thread_union init_thread_union __aligned(THREAD_SIZE);
#else
union thread_union init_thread_union __section(".data..init_thread_union") __aligned(THREAD_ALIGN);
#endif

// The boot task's identifier (also every idle task's) and namespace.
struct pid init_struct_pid = {
    .count = REFCOUNT_INIT(1),
    .level = 0,
    .lock = __SPIN_LOCK_UNLOCKED(init_struct_pid.lock),
    // The boot task holds all four roles of this identifier, which is
    // thus never freed.
    .tasks = { { &init_task.pid_links[PIDTYPE_PID] }, { &init_task.pid_links[PIDTYPE_TGID] },
               { &init_task.pid_links[PIDTYPE_PGID] }, { &init_task.pid_links[PIDTYPE_SID] } },
    .inodes = {},
    .wait_pidfd = __WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.wait_pidfd),
    .rcu = {},
    .numbers = { { .nr = 0, .ns = &init_pid_ns } },
};

struct pid_namespace init_pid_ns = {
    .idr = IDR_INIT(init_pid_ns.idr),
    .pid_allocated = PIDNS_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .user_ns = &init_user_ns,
};

// Reduced records, shared by every task until their subsystems exist.
struct fs_struct init_fs = {
    .users = 1, .lock = __SPIN_LOCK_UNLOCKED(init_fs.lock), .seq = SEQCNT_ZERO(init_fs.seq), .umask = 0022, .in_exec = 0,
};
struct nsproxy init_nsproxy = { .count = REFCOUNT_INIT(1), .pid_ns_for_children = &init_pid_ns };

// The boot task's table, inherited by every task it starts.
struct files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .resize_in_progress = false,
    .resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
    .fdt = &init_files.fdtab,
    .fdtab = { .max_fds = NR_OPEN_DEFAULT, .fd = &init_files.fd_array[0],
               .close_on_exec = init_files.close_on_exec_init, .open_fds = init_files.open_fds_init,
               .full_fds_bits = init_files.full_fds_bits_init, .rcu = {} },
    .file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
    .next_fd = 0,
    .close_on_exec_init = {},
    .open_fds_init = {},
    .full_fds_bits_init = {},
    .fd_array = {},
};

struct sighand_struct init_sighand = {
    .count = REFCOUNT_INIT(1),
    .siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
};

struct signal_struct init_signals = {
    .sigcnt = REFCOUNT_INIT(1),
    .live = ATOMIC_INIT(1),
    .nr_threads = 1,
    .quick_threads = 1,
    .thread_head = LIST_HEAD_INIT(init_task.thread_node),
    .flags = 0,
    .pids = { &init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid },
    .rlim = { [0 ... RLIM_NLIMITS - 1] = { RLIM_INFINITY, RLIM_INFINITY } },
    .shared_pending = { .list = LIST_HEAD_INIT(init_signals.shared_pending.list), .signal = {} },
    .curr_target = &init_task,
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
    .exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
};

struct task_struct init_task __aligned(64) = {
    .thread_info = INIT_THREAD_INFO(init_task),
    .stack = init_thread_union.stack,
    .flags = PF_KTHREAD,
    .exit_state = 0,
    .exit_signal = 0,
    .pid = 0,
    .tgid = 0,
    .usage = REFCOUNT_INIT(2),
    .rcu_users = REFCOUNT_INIT(2),
    .stack_refcount = REFCOUNT_INIT(1),
    .stack_vm_area = nullptr,
    .stack_canary = 0,
    .rcu = {},
    .rcu_node_entry = LIST_HEAD_INIT(init_task.rcu_node_entry),
    .real_parent = &init_task,
    .parent = &init_task,
    .group_leader = &init_task,
    .children = LIST_HEAD_INIT(init_task.children),
    .sibling = LIST_HEAD_INIT(init_task.sibling),
    .tasks = LIST_HEAD_INIT(init_task.tasks),
    .thread_group = LIST_HEAD_INIT(init_task.thread_group),
    .thread_node = LIST_HEAD_INIT(init_signals.thread_head),
    .thread_pid = &init_struct_pid,
    .pid_links = { { nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first },
                   { nullptr, &init_struct_pid.tasks[PIDTYPE_TGID].first },
                   { nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first },
                   { nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first } },
    .vfork_done = nullptr,
    .set_child_tid = nullptr,
    .clear_child_tid = nullptr,
    .worker_private = nullptr,
    .alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
    .start_time = 0,
    .start_boottime = 0,
    .real_cred = &init_cred,
    .cred = &init_cred,
    .signal = &init_signals,
    .sighand = &init_sighand,
    .files = &init_files,
    .fs = &init_fs,
    .nsproxy = &init_nsproxy,
    .mm = nullptr,
    .active_mm = nullptr,
    .comm = "swapper",
    .__state = TASK_RUNNING,
    .on_cpu = 1,
    .prio = DEFAULT_PRIO,
    .static_prio = DEFAULT_PRIO,
    .normal_prio = DEFAULT_PRIO,
    .se = { .group_node = LIST_HEAD_INIT(init_task.se.group_node) },
    .rt = { .run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = RR_TIMESLICE },
    .policy = SCHED_NORMAL,
    .nr_cpus_allowed = NR_CPUS,
    .cpus_ptr = &init_task.cpus_mask,
    .cpus_mask = CPU_MASK_ALL,
    .pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
    .pending = { .list = LIST_HEAD_INIT(init_task.pending.list), .signal = {} },
    .ptraced = LIST_HEAD_INIT(init_task.ptraced),
    .ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
};

void set_task_stack_end_magic(struct task_struct *tsk)
{
    *end_of_stack(tsk) = STACK_END_MAGIC;
}
