// Host work items for tests of code that queues work: queued items wait on
// one list and run when someone flushes them (flush_work, flush_workqueue)
// -- never inside queue_work_on, whose caller may hold locks the callback
// takes. Items keep the one-word state of the kernel's engine: PENDING from
// queueing until just before the callback runs, the no-pool word once off
// the list.
#include <norix/bug.h>
#include <norix/spinlock.h>
#include <norix/workqueue.h>

struct workqueue_struct {
    const char *name;
};

static struct workqueue_struct boot_events = { "events" };
static struct workqueue_struct boot_events_highpri = { "events_highpri" };
static struct workqueue_struct boot_events_unbound = { "events_unbound" };
struct workqueue_struct *system_wq = &boot_events;
struct workqueue_struct *system_highpri_wq = &boot_events_highpri;
struct workqueue_struct *system_unbound_wq = &boot_events_unbound;

static DEFINE_RAW_SPINLOCK(boot_work_lock);
static LIST_HEAD(boot_work_list);

bool queue_work_on(int, struct workqueue_struct *wq, struct work_struct *work)
{
    if (WARN_ON_ONCE(!wq))
        return false;
    if (atomic_long_fetch_or(WORK_STRUCT_PENDING, &work->data) & WORK_STRUCT_PENDING)
        return false;
    guard<raw_spinlock_irqsave> g(&boot_work_lock);
    list_add_tail(&work->entry, &boot_work_list);
    return true;
}

// Takes the item off the list if it is queued; true if it was.
static bool boot_work_unqueue(struct work_struct *work)
{
    guard<raw_spinlock_irqsave> g(&boot_work_lock);
    if (!work_pending(work) || list_empty(&work->entry))
        return false;
    list_del_init(&work->entry);
    return true;
}

static void boot_work_run(struct work_struct *work)
{
    atomic_long_set(&work->data, (long)WORK_STRUCT_NO_POOL);
    work->func(work);
}

bool flush_work(struct work_struct *work)
{
    if (!boot_work_unqueue(work))
        return false;
    boot_work_run(work);
    return true;
}

bool cancel_work(struct work_struct *work)
{
    if (!boot_work_unqueue(work))
        return false;
    atomic_long_set(&work->data, (long)WORK_STRUCT_NO_POOL);
    return true;
}

// Nothing runs concurrently with the caller, so there is nothing to wait for.
bool cancel_work_sync(struct work_struct *work) { return cancel_work(work); }

// Runs every queued item, including those queued by the callbacks it runs.
void __flush_workqueue(struct workqueue_struct *)
{
    for (;;) {
        struct work_struct *work;
        {
            guard<raw_spinlock_irqsave> g(&boot_work_lock);
            if (list_empty(&boot_work_list))
                return;
            work = list_first_entry(&boot_work_list, struct work_struct, entry);
            list_del_init(&work->entry);
        }
        boot_work_run(work);
    }
}
