#include "support.h"

#include <norix/cred.h>
#include <norix/signal.h>
#include <norix/sched/signal.h>
#include <norix/user_namespace.h>
#include <norix/fdtable.h>
#include <norix/fs_struct.h>
#include <norix/nsproxy.h>
#include <norix/user_namespace.h>
#include <norix/kthread.h>
#include <norix/mmzone.h>
#include <norix/mm.h>
#include <norix/pid.h>
#include <norix/pid_namespace.h>
#include <norix/user_namespace.h>
#include <norix/memblock.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>
#include <norix/xarray.h>
#include <host/layer.h>
#include <gtest/gtest.h>

#include <sanitizer/lsan_interface.h>
#include <atomic>
#include <cstdio>
#include <csetjmp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <norix/user_namespace.h>

// The initial user namespace: fork_init sets its object limits.
struct user_namespace init_user_ns = {};

HostKnobs knobs;

// ---- Neighbours of task creation ----

// The per-user process count: raised by every build, lowered by every
// failed build and every release.
static long nproc_count;
long host_nproc_count() { return nproc_count; }

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
    if (knobs.fail_copy_creds)
        return knobs.fail_copy_creds;
    p->real_cred = get_cred(current->real_cred);
    p->cred = get_cred(current->cred);
    nproc_count++;
    return 0;
}

bool is_rlimit_overlimit(struct ucounts *ucounts, enum rlimit_type type, unsigned long rlimit)
{
    return knobs.nproc_over_limit;
}
bool dec_rlimit_ucounts(struct ucounts *ucounts, enum rlimit_type type, long v)
{
    nproc_count -= v;
    return false;
}
bool capable(int cap) { return knobs.privileged; }
struct user_struct root_user;

void exit_creds(struct task_struct *tsk)
{
    put_cred(tsk->real_cred);
    put_cred(tsk->cred);
    tsk->real_cred = tsk->cred = nullptr;
}

// Tasks here have no address spaces.
int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
    tsk->mm = tsk->active_mm = nullptr;
    return 0;
}
void mmput(struct mm_struct *mm) {}
void mmgrab(struct mm_struct *mm) {}
void mmdrop(struct mm_struct *mm) {}
void exit_oom_victim(void) {}
void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm) {}

// ---- Signals and tracing, tested on their own ----

void __ptrace_link(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred) {}
void __ptrace_unlink(struct task_struct *child) {}
void exit_ptrace(struct task_struct *tracer, struct list_head *dead) {}
bool ptrace_event_enabled(struct task_struct *task, int event) { return false; }
void ptrace_event(int event, unsigned long message) {}
void ptrace_event_pid(int event, struct pid *pid) {}
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask) { return false; }
void task_join_group_stop(struct task_struct *task) {}
// No /proc is mounted in these tests.
void proc_flush_pid(struct pid *pid) {}
void exit_signals(struct task_struct *tsk) { tsk->flags |= PF_EXITING; }
int zap_other_threads(struct task_struct *p) { return 0; }
void task_work_run(void) {}
// No page-cache writes here: nothing is owed to dirty throttling.
void dirty_throttle_task_exit(struct task_struct *) {}
void flush_sigqueue(struct sigpending *queue) {}
bool do_notify_parent(struct task_struct *tsk, int sig) { return true; }
int group_send_sig_info(int sig, kernel_siginfo_t *info, struct task_struct *p, enum pid_type type) { return 0; }
int __kill_pgrp_info(int sig, kernel_siginfo_t *info, struct pid *pgrp) { return 0; }
void zap_pid_ns_processes(struct pid_namespace *pid_ns) {}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
    if (knobs.fail_copy_namespaces)
        return knobs.fail_copy_namespaces;
    refcount_inc(&tsk->nsproxy->count);
    return 0;
}

void nsproxy_cache_init(void) {}

void exit_task_namespaces(struct task_struct *p)
{
    (void)refcount_dec_and_test(&p->nsproxy->count);
    p->nsproxy = nullptr;
}

void exit_fs(struct task_struct *tsk)
{
    struct fs_struct *fs = tsk->fs;
    if (!fs)
        return;
    tsk->fs = nullptr;
    spin_lock(&fs->lock);
    int kill = !--fs->users;
    spin_unlock(&fs->lock);
    if (kill)
        kmem_cache_free(fs_cachep, fs);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
    auto *fs = static_cast<struct fs_struct *>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
    if (fs) {
        fs->users = 1;
        fs->in_exec = 0;
        spin_lock_init(&fs->lock);
    }
    return fs;
}

void exit_files(struct task_struct *tsk)
{
    struct files_struct *files = tsk->files;
    if (!files)
        return;
    tsk->files = nullptr;
    if (atomic_dec_return(&files->count) == 0)
        kmem_cache_free(files_cachep, files);
}

struct files_struct *dup_fd(struct files_struct *oldf, unsigned int max_fds, int *errorp)
{
    auto *newf = static_cast<struct files_struct *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
    if (!newf) {
        *errorp = -ENOMEM;
        return nullptr;
    }
    atomic_set(&newf->count, 1);
    return newf;
}

// ---- Memory ----

atomic_long_t _totalram_pages;
struct pglist_data contig_page_data;
static std::atomic<long> stack_kb;
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
    if (item == NR_KERNEL_STACK_KB)
        stack_kb += delta;
}
long host_kernel_stack_kb() { return stack_kb; }

static std::mutex vm_lock;
static std::map<const void *, struct vm_struct *> vm_areas;
static long stack_allocs;

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, unsigned long prot, unsigned long vm_flags, int node, const void *caller)
{
    if (knobs.fail_stacks)
        return nullptr;
    void *p = nullptr;
    if (posix_memalign(&p, align, size))
        return nullptr;
    std::memset(p, 0, size);
    auto *vm = new vm_struct{};
    vm->addr = p;
    vm->size = size;
    std::lock_guard<std::mutex> g(vm_lock);
    vm_areas[p] = vm;
    stack_allocs++;
    return p;
}

struct vm_struct *find_vm_area(const void *addr)
{
    std::lock_guard<std::mutex> g(vm_lock);
    auto it = vm_areas.find(addr);
    return it == vm_areas.end() ? nullptr : it->second;
}

void vfree(const void *addr)
{
    std::lock_guard<std::mutex> g(vm_lock);
    auto it = vm_areas.find(addr);
    if (it == vm_areas.end())
        std::abort();
    delete it->second;
    vm_areas.erase(it);
    std::free(const_cast<void *>(addr));
}

long host_live_stacks()
{
    std::lock_guard<std::mutex> g(vm_lock);
    return vm_areas.size();
}
long host_stack_allocs()
{
    std::lock_guard<std::mutex> g(vm_lock);
    return stack_allocs;
}

// ---- Running tasks on threads ----

namespace {
struct StartFrame {
    int (*fn)(void *);
    void *arg;
};
std::mutex frames_lock;
std::map<struct task_struct *, StartFrame> frames;
thread_local std::jmp_buf *exit_frame;
std::mutex dead_lock;
std::condition_variable dead_cv;
long dead_tasks;
} // namespace

int copy_thread(struct task_struct *p, const struct kernel_clone_args *args)
{
    if (knobs.fail_copy_thread)
        return knobs.fail_copy_thread;
    std::lock_guard<std::mutex> g(frames_lock);
    frames[p] = { args->fn, args->fn_arg };
    return 0;
}

void exit_thread(struct task_struct *tsk)
{
    std::lock_guard<std::mutex> g(frames_lock);
    frames.erase(tsk);
}

void wake_up_new_task(struct task_struct *p)
{
    StartFrame f;
    {
        std::lock_guard<std::mutex> g(frames_lock);
        f = frames[p];
        frames.erase(p);
    }
    __atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_SEQ_CST);
    std::thread([p, f] {
        host_current_task = p;
        std::jmp_buf frame;
        exit_frame = &frame;
        if (!setjmp(frame))
            f.fn(f.arg);
    }).detach();
}

// The scheduler's last switch away from a dead task.
void do_task_dead(void)
{
    struct task_struct *p = current;
    __atomic_store_n(&p->__state, TASK_DEAD, __ATOMIC_SEQ_CST);
    put_task_stack(p);
    put_task_struct_rcu_user(p);
    {
        std::lock_guard<std::mutex> g(dead_lock);
        dead_tasks++;
    }
    dead_cv.notify_all();
    std::longjmp(*exit_frame, 1);
}

long host_dead_tasks()
{
    std::lock_guard<std::mutex> g(dead_lock);
    return dead_tasks;
}

void host_wait_dead(long n)
{
    std::unique_lock<std::mutex> g(dead_lock);
    dead_cv.wait(g, [n] { return dead_tasks >= n; });
}

unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
    while (__atomic_load_n(&p->__state, __ATOMIC_SEQ_CST) != match_state)
        std::this_thread::yield();
    return 1;
}

// ---- Timers ----

void add_timer(struct timer_list *timer) { timer->entry.pprev = &timer->entry.next; }
int timer_delete_sync(struct timer_list *timer)
{
    bool was = timer->entry.pprev;
    timer->entry.pprev = nullptr;
    return was;
}
bool host_timer_armed(struct timer_list *t) { return t->entry.pprev; }
void host_fire_timer(struct timer_list *t)
{
    t->entry.pprev = nullptr;
    t->function(t);
}

// ---- Boot ----

static int idle_pid1(void *) { return 0; }

static bool kthreadd_started;

void host_start_init()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct task_struct *saved = host_current_task;
        host_current_task = &init_task;
        // PID 1 is a thread that ends at once, as kernel_init's place is
        // taken here; its identifier keeps the namespace open.
        kernel_thread(idle_pid1, nullptr, "init", CLONE_FS | CLONE_FILES);
        host_current_task = saved;
    });
}

void host_start_kthreadd()
{
    host_start_init();
    static std::once_flag once;
    std::call_once(once, [] {
        struct task_struct *saved = host_current_task;
        host_current_task = &init_task;
        pid_t pid = kernel_thread(kthreadd, nullptr, nullptr, CLONE_FS | CLONE_FILES);
        rcu_read_lock();
        kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
        rcu_read_unlock();
        kthreadd_started = true;
        host_current_task = saved;
    });
}

// The caches and limits made at boot, once for the binary.
namespace {
struct Boot : ::testing::Environment {
    void SetUp() override
    {
        radix_tree_init();
        atomic_long_set(&_totalram_pages, (64 << 20) / PAGE_SIZE);
        pid_idr_init();
        fork_init();
        proc_caches_init();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new Boot);

// kthreadd never ends: once everything is reported, the binary ends without
// waiting for it, after the leak check.
struct EndWithoutKthreadd : ::testing::EmptyTestEventListener {
    void OnTestProgramEnd(const ::testing::UnitTest &unit) override
    {
        if (!kthreadd_started)
            return;
        host_rcu_flush();
        __lsan_do_leak_check();
        std::fflush(stdout);
        std::fprintf(stderr, "failed tests %d, ad hoc failures %d\n", unit.failed_test_count(),
                     unit.ad_hoc_test_result().Failed());
        std::_Exit(unit.Passed() ? 0 : 1);
    }
};
struct Register {
    Register() { ::testing::UnitTest::GetInstance()->listeners().Append(new EndWithoutKthreadd); }
} registered;
} // namespace

// What the kernel image defines elsewhere.
volatile unsigned long jiffies;
void *high_memory;
void get_random_bytes(void *buf, size_t len) { std::memset(buf, 0x5a, len); }
void cpus_read_lock(void) {}
void cpus_read_unlock(void) {}


// Controlling terminals: these tasks never have one.
#include <norix/tty.h>
__attribute__((weak)) void disassociate_ctty(int on_exit) {}
__attribute__((weak)) struct tty_struct *tty_kref_get(struct tty_struct *tty) { return tty; }
__attribute__((weak)) void tty_kref_put(struct tty_struct *tty) {}
// I/O contexts: these tasks never get one.
#include <norix/iocontext.h>
__attribute__((weak)) int __copy_io(unsigned long, struct task_struct *tsk)
{
    tsk->io_context = nullptr;
    return 0;
}
__attribute__((weak)) void exit_io_context(struct task_struct *tsk) { tsk->io_context = nullptr; }
