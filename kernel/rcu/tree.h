#pragma once
// Tree RCU's shared state: the global rcu_state, the rcu_node combining
// tree (one node here, root and leaf at once) and the per-CPU rcu_data,
// with the helpers every tree file uses.
#include "rcu.h"
#include "rcu_segcblist.h"
#include <norix/atomic.h>
#include <norix/completion.h>
#include <norix/irq_work.h>
#include <norix/list.h>
#include <norix/mutex.h>
#include <norix/percpu.h>
#include <norix/rcupdate.h>
#include <norix/sched.h>
#include <norix/smp.h>
#include <norix/spinlock.h>
#include <norix/swait.h>
#include <norix/wait.h>
#include <norix/workqueue.h>

#define RCU_NUM_LVLS 1
#define NUM_RCU_NODES 1
#define RCU_FANOUT_LEAF 16

// The grace-period sequence number the counters start from: 300 grace
// periods before the counter wraps through zero.
#define RCU_GP_SEQ_START ((unsigned long)(0UL - 300UL) << RCU_SEQ_CTR_SHIFT)

// rcu_state.gp_state.
enum : short {
    RCU_GP_IDLE = 0,
    RCU_GP_WAIT_GPS = 1,
    RCU_GP_DONE_GPS = 2,
    RCU_GP_ONOFF = 3,
    RCU_GP_INIT = 4,
    RCU_GP_WAIT_FQS = 5,
    RCU_GP_DOING_FQS = 6,
    RCU_GP_CLEANUP = 7,
    RCU_GP_CLEANED = 8,
};
extern const char *const gp_state_names[];
const char *gp_state_getname(short gs);

// rcu_state.gp_flags.
enum : short {
    GP_REQ_START = 0x1,
    GP_REQ_FQS = 0x2,
    GP_REQ_OVLD = 0x4,
};

// rcu_data.rcu_cpu_kthread_status.
enum {
    RCU_KTHREAD_STOPPED = 0,
    RCU_KTHREAD_RUNNING = 1,
    RCU_KTHREAD_WAITING = 2,
    RCU_KTHREAD_OFFCPU = 3,
    RCU_KTHREAD_YIELDING = 4,
};

// A batch limit of this size or more counts as lifted.
#define DEFAULT_MAX_RCU_BLIMIT 10000

struct rcu_exp_work {
    unsigned long rew_s;
    struct work_struct rew_work;
};

struct rcu_node {
    raw_spinlock_t lock;
    unsigned long gp_seq;
    unsigned long gp_seq_needed;
    unsigned long completedqs;
    unsigned long qsmask;
    unsigned long rcu_gp_init_mask;
    unsigned long qsmaskinit;
    unsigned long qsmaskinitnext;
    unsigned long expmask;
    unsigned long expmaskinit;
    unsigned long expmaskinitnext;
    unsigned long cbovldmask;
    unsigned long ffmask;
    unsigned long grpmask;
    int grplo;
    int grphi;
    u8 grpnum;
    u8 level;
    bool wait_blkd_tasks;
    struct rcu_node *parent;
    struct list_head blkd_tasks;
    struct list_head *gp_tasks;
    struct list_head *exp_tasks;
    // Reader boosting is not done here: these stay null and zero.
    struct list_head *boost_tasks;
    unsigned long n_boosts;
    struct mutex boost_kthread_mutex;
    raw_spinlock_t fqslock;
    spinlock_t exp_lock;
    unsigned long exp_seq_rq;
    wait_queue_head_t exp_wq[4];
    struct rcu_exp_work rew;
    bool exp_need_flush;
    raw_spinlock_t exp_poll_lock;
    unsigned long exp_seq_poll_rq;
    struct work_struct exp_poll_wq;
};

union rcu_noqs {
    struct {
        u8 norm;
        u8 exp;
    } b;
    u16 s;
};

struct rcu_snap_record {
    unsigned long gp_seq;
    u64 cputime_irq;
    u64 cputime_softirq;
    u64 cputime_system;
    unsigned long nr_hardirqs;
    unsigned int nr_softirqs;
    unsigned long long nr_csw;
    unsigned long jiffies;
};

struct rcu_data {
    unsigned long gp_seq;
    unsigned long gp_seq_needed;
    union rcu_noqs cpu_no_qs;
    bool core_needs_qs;
    bool beenonline;
    bool gpwrap;
    bool cpu_started;
    struct rcu_node *mynode;
    unsigned long grpmask;
    unsigned long ticks_this_gp;
    struct irq_work defer_qs_iw;
    bool defer_qs_iw_pending;
    struct work_struct strict_work;
    struct rcu_segcblist cblist;
    long qlen_last_fqs_check;
    unsigned long n_cbs_invoked;
    unsigned long n_force_qs_snap;
    long blimit;
    int dynticks_snap;
    bool rcu_need_heavy_qs;
    bool rcu_urgent_qs;
    bool rcu_forced_tick;
    bool rcu_forced_tick_exp;
    unsigned long barrier_seq_snap;
    struct callback_head barrier_head;
    int exp_dynticks_snap;
    struct task_struct *rcu_cpu_kthread_task;
    unsigned int rcu_cpu_kthread_status;
    char rcu_cpu_has_work;
    unsigned long rcuc_activity;
    unsigned int softirq_snap;
    struct irq_work rcu_iw;
    bool rcu_iw_pending;
    unsigned long rcu_iw_gp_seq;
    unsigned long rcu_ofl_gp_seq;
    short rcu_ofl_gp_flags;
    unsigned long rcu_onl_gp_seq;
    short rcu_onl_gp_flags;
    unsigned long last_fqs_resched;
    unsigned long last_sched_clock;
    struct rcu_snap_record snap_record;
    long lazy_len;
    int cpu;
};

struct rcu_state {
    struct rcu_node node[NUM_RCU_NODES];
    struct rcu_node *level[RCU_NUM_LVLS + 1];
    int ncpus;
    int n_online_cpus;
    unsigned long gp_seq;
    unsigned long gp_max;
    struct task_struct *gp_kthread;
    struct swait_queue_head gp_wq;
    short gp_flags;
    short gp_state;
    unsigned long gp_wake_time;
    unsigned long gp_wake_seq;
    unsigned long gp_seq_polled;
    unsigned long gp_seq_polled_snap;
    unsigned long gp_seq_polled_exp_snap;
    struct mutex barrier_mutex;
    atomic_t barrier_cpu_count;
    struct completion barrier_completion;
    unsigned long barrier_sequence;
    raw_spinlock_t barrier_lock;
    struct mutex exp_mutex;
    struct mutex exp_wake_mutex;
    unsigned long expedited_sequence;
    atomic_t expedited_need_qs;
    struct swait_queue_head expedited_wq;
    int ncpus_snap;
    u8 cbovld;
    u8 cbovldnext;
    unsigned long jiffies_force_qs;
    unsigned long jiffies_kick_kthreads;
    unsigned long n_force_qs;
    unsigned long gp_start;
    unsigned long gp_end;
    unsigned long gp_activity;
    unsigned long gp_req_activity;
    unsigned long jiffies_stall;
    int nr_fqs_jiffies_stall;
    unsigned long jiffies_resched;
    unsigned long n_force_qs_gpstart;
    const char *name;
    char abbr;
    arch_spinlock_t ofl_lock;
};

extern struct rcu_state rcu_state;
DECLARE_PER_CPU(struct rcu_data, rcu_data);

extern int rcu_num_lvls;
extern int num_rcu_lvl[];
extern int rcu_num_nodes;

// Nodes in breadth-first order, root first; leaves only.
#define rcu_first_leaf_node() (rcu_state.level[rcu_num_lvls - 1])
#define rcu_is_leaf_node(rnp) ((rnp)->level == rcu_num_lvls - 1)
#define rcu_for_each_node_breadth_first(rnp) \
    for ((rnp) = &rcu_state.node[0]; (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define rcu_for_each_leaf_node(rnp) \
    for ((rnp) = rcu_first_leaf_node(); (rnp) < &rcu_state.node[rcu_num_nodes]; (rnp)++)
#define for_each_leaf_node_cpu_mask(rnp, cpu, mask)                                  \
    for ((cpu) = (rnp)->grplo; (cpu) <= (rnp)->grphi; (cpu)++)                         \
        if (!((mask) & (1UL << ((cpu) - (rnp)->grplo)))) {                           \
        } else
#define rcu_get_root() (&rcu_state.node[0])
#define leaf_node_cpu_bit(rnp, cpu) (1UL << ((cpu) - (rnp)->grplo))

// The node's lock and the node's lock with interrupts saved.
#define raw_spin_lock_rcu_node(rnp) raw_spin_lock(&(rnp)->lock)
#define raw_spin_unlock_rcu_node(rnp) raw_spin_unlock(&(rnp)->lock)
#define raw_spin_lock_irq_rcu_node(rnp) raw_spin_lock_irq(&(rnp)->lock)
#define raw_spin_unlock_irq_rcu_node(rnp) raw_spin_unlock_irq(&(rnp)->lock)
#define raw_spin_lock_irqsave_rcu_node(rnp, flags) raw_spin_lock_irqsave(&(rnp)->lock, flags)
#define raw_spin_unlock_irqrestore_rcu_node(rnp, flags) raw_spin_unlock_irqrestore(&(rnp)->lock, flags)
#define raw_spin_trylock_rcu_node(rnp) raw_spin_trylock(&(rnp)->lock)

// Grace-period sequence helpers beyond rcu.h.
static inline unsigned long rcu_seq_ctr(unsigned long s) { return s >> RCU_SEQ_CTR_SHIFT; }
static inline unsigned long rcu_seq_current(unsigned long *sp) { return READ_ONCE(*sp); }
// The value at which the grace period now running (or the next) will end.
static inline unsigned long rcu_seq_endval(unsigned long *sp) { return (*sp | RCU_SEQ_STATE_MASK) + 1; }
// done(s) for cookies that must not read as done when a little ahead.
static inline bool rcu_seq_done_exact(unsigned long *sp, unsigned long s)
{
    unsigned long cur = READ_ONCE(*sp);
    return ULONG_CMP_GE(cur, s) || ULONG_CMP_LT(cur, s - (2 * RCU_SEQ_STATE_MASK + 1));
}
// A grace period has started since old (as seen in new).
static inline bool rcu_seq_started(unsigned long old, unsigned long new_)
{
    return ULONG_CMP_LT((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, new_);
}
// A grace period has completed since old (as seen in new).
static inline bool rcu_seq_completed_gp(unsigned long old, unsigned long new_)
{
    return ULONG_CMP_LT(old, new_ & ~RCU_SEQ_STATE_MASK);
}

static inline bool rcu_gp_in_progress(void) { return rcu_seq_state(READ_ONCE(rcu_state.gp_seq)); }

// Parameters.
extern bool use_softirq;
extern bool dump_tree;
extern bool rcu_fanout_exact;
extern int rcu_fanout_leaf;
extern int kthread_prio;
extern int gp_preinit_delay, gp_init_delay, gp_cleanup_delay;
extern long blimit, qhimark, qlowmark, qovld, qovld_calc;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern unsigned long jiffies_till_sched_qs, jiffies_to_sched_qs;
extern unsigned long jiffies_till_first_fqs, jiffies_till_next_fqs;
extern bool rcu_kick_kthreads;
extern int rcu_scheduler_fully_active;
extern atomic_t *rcu_gp_slow_suppress;
extern struct workqueue_struct *rcu_gp_wq, *rcu_par_gp_wq;

// Grace-period machinery (tree.cpp).
bool rcu_gp_init(void);
void rcu_gp_fqs_loop(void);
void rcu_gp_cleanup(void);
void rcu_gp_fqs(bool first_time);
int rcu_gp_kthread(void *unused);
bool rcu_start_this_gp(struct rcu_node *rnp_start, struct rcu_data *rdp, unsigned long gp_seq_req);
void rcu_gp_kthread_wake(void);
void rcu_report_qs_rnp(unsigned long mask, struct rcu_node *rnp, unsigned long gps, unsigned long flags);
void rcu_report_qs_rsp(unsigned long flags);
void rcu_report_qs_rdp(struct rcu_data *rdp);
void note_gp_changes(struct rcu_data *rdp);
bool __note_gp_changes(struct rcu_node *rnp, struct rcu_data *rdp);
void rcu_gpnum_ovf(struct rcu_node *rnp, struct rcu_data *rdp);
void adjust_jiffies_till_sched_qs(void);
void rcu_iw_handler(struct irq_work *iwp);
void rcu_poll_gp_seq_start(unsigned long *snap);
void rcu_poll_gp_seq_end(unsigned long *snap);
void rcu_poll_gp_seq_start_unlocked(unsigned long *snap);
void rcu_poll_gp_seq_end_unlocked(unsigned long *snap);
unsigned long rcu_jiffies_till_stall_check(void);
bool rcu_is_cpu_rrupt_from_idle(void);
int rcu_dynticks_snap(int cpu);
void rcu_cleanup_after_idle_cpu_mask(struct rcu_node *rnp);

// Readers (tree_plugin.cpp).
void rcu_preempt_check_blocked_tasks(struct rcu_node *rnp);
bool rcu_preempt_blocked_readers_cgp(struct rcu_node *rnp);
bool rcu_preempt_has_tasks(struct rcu_node *rnp);
void rcu_qs(void);
bool rcu_preempt_need_deferred_qs(struct task_struct *t);
void rcu_preempt_deferred_qs_irqrestore(struct task_struct *t, unsigned long flags);
void rcu_flavor_sched_clock_irq(int user);
void rcu_read_unlock_special(struct task_struct *t);
void rcu_strict_work_init(struct rcu_data *rdp);

// Callbacks (tree_cb.cpp).
bool rcu_accelerate_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
void rcu_accelerate_cbs_unlocked(struct rcu_node *rnp, struct rcu_data *rdp);
bool rcu_advance_cbs(struct rcu_node *rnp, struct rcu_data *rdp);
void check_cb_ovld_locked(struct rcu_data *rdp, struct rcu_node *rnp);
void invoke_rcu_core(void);
void rcu_core(void);
void rcu_do_batch(struct rcu_data *rdp);
void rcu_barrier_entrain(struct rcu_data *rdp);
void rcu_spawn_core_kthreads(void);

// Expedited grace periods (tree_exp.cpp).
void rcu_report_exp_rdp(struct rcu_data *rdp);
void rcu_report_exp_cpu_mult(struct rcu_node *rnp, unsigned long mask, bool wake);
void __rcu_report_exp_rnp(struct rcu_node *rnp, bool wake, unsigned long flags);
void sync_rcu_do_polled_gp(struct work_struct *wp);
void rcu_exp_handler(void *unused);

// CPU membership and idle tracking (tree_init.cpp).
bool rcu_rdp_cpu_online(struct rcu_data *rdp);
bool rcu_dynticks_in_eqs(int snap);
bool rcu_dynticks_in_eqs_since(struct rcu_data *rdp, int snap);
void rcu_cleanup_dead_rnp(struct rcu_node *rnp_leaf);
void rcu_init_new_rnp(struct rcu_node *rnp_leaf);
void rcu_init_geometry(void);
void rcu_init_one(void);

// Common switches (update.cpp).
void rcupdate_announce_bootup_oddness(void);

// The slow-down of grace periods that tests ask for.
void rcu_gp_slow(int delay);

// The allocator's description of an object (mm).
void mem_dump_obj(void *object);
