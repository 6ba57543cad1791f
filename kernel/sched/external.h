#pragma once
// What the scheduler calls in other parts of the kernel that have no
// header of their own yet.
#include <norix/types.h>
#include <norix/percpu.h>
#include <norix/sched/task.h>

struct task_struct;
struct mm_struct;
struct rq;

#define SCHED_CAPACITY_SHIFT 10
#define SCHED_CAPACITY_SCALE (1UL << SCHED_CAPACITY_SHIFT)

#include <norix/sched/attr.h>

// Architecture: the reschedule IPI, CPU capacity and frequency scale
// (1024 = full), the task the exception entry code treats as current.
// No CPU here changes its frequency: the frequency scale is always full,
// and inline, since every clock update of a busy CPU asks for it.
void arch_smp_send_reschedule(int cpu);
unsigned long arch_scale_cpu_capacity(int cpu);
static inline unsigned long arch_scale_freq_capacity(int cpu) { return SCHED_CAPACITY_SCALE; }
DECLARE_PER_CPU(struct task_struct *, __entry_task);

// Address spaces.
void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);
void mmgrab(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);

// Tasks and signals.
bool signal_pending(struct task_struct *p);
bool sigkill_pending_self(struct task_struct *p);
void calculate_sigpending(void);
bool kthread_is_per_cpu(struct task_struct *p);
void kthread_set_per_cpu(struct task_struct *k, int cpu);
bool set_kthread_struct(struct task_struct *p);
pid_t task_pid_nr(struct task_struct *p);
pid_t task_ppid_nr(struct task_struct *p);
unsigned long __get_wchan(struct task_struct *p);
long schedule_timeout(long timeout);

// Workqueue workers' sleep hooks and tick.
void wq_worker_sleeping(struct task_struct *task);
void wq_worker_running(struct task_struct *task);
void wq_worker_tick(struct task_struct *task);

// Other scheduler code: policy changes, fallback CPUs, load tracking and
// balancing, load average.
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
int select_fallback_rq(int cpu, struct task_struct *p);
void reweight_task(struct task_struct *p, const struct load_weight *lw);
void trigger_load_balance(struct rq *rq);
void calc_global_load_tick(struct rq *rq);

// RCU: a context switch is a quiescent state.
void rcu_note_context_switch(bool preempt);

// Warnings: the once-only lock-debugging switch, the panic-on-warn check
// and the module list of a report.
bool debug_locks_off(void);
extern int debug_locks_silent;
extern int oops_in_progress;
void check_panic_on_warn(const char *origin);
void print_modules(void);
bool in_lock_functions(unsigned long addr);
void show_stack(struct task_struct *tsk, unsigned long *sp, const char *loglvl);

// Cross-CPU calls and the idle loop's neighbours.
void flush_smp_call_function_queue(void);
void arch_cpu_idle_prepare(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
void arch_cpu_idle(void);
[[noreturn]] void arch_cpu_idle_dead(void);
void cpuhp_online_idle(int state);
void cpuhp_report_idle_dead(void);
void ct_idle_enter(void);
void ct_idle_exit(void);
void nohz_run_idle_balance(int cpu);
