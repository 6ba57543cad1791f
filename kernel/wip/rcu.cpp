// Services tree RCU calls that other work of this wave provides; each
// placeholder gives way to the real definition when that lands.
#include <norix/compiler.h>
#include <norix/notifier.h>
#include <norix/workqueue.h>

// wq (workqueues): no workqueue can be made yet, so expedited grace
// periods run their work in the caller.
__weak struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    return nullptr;
}

// Power management: there is no system suspend yet, so no event to tell.
__weak int register_pm_notifier(struct notifier_block *nb) { return 0; }
