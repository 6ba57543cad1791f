// The generic rate limiter. The state's lock is only tried: a caller that
// finds it busy is refused, since someone else is deciding already and the
// limiter must never spin in the paths that report trouble.
#include <norix/irqflags.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>

int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
    int interval = READ_ONCE(rs->interval);
    int burst = READ_ONCE(rs->burst);
    if (!interval)
        return 1;

    unsigned long flags;
    local_irq_save(flags);
    if (!raw_spin_trylock(&rs->lock)) {
        local_irq_restore(flags);
        return 0;
    }

    if (!rs->begin)
        rs->begin = jiffies;
    if (time_is_before_jiffies(rs->begin + interval)) {
        if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
            printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
            rs->missed = 0;
        }
        rs->begin = jiffies;
        rs->printed = 0;
    }

    int ret;
    if (burst && burst > rs->printed) {
        rs->printed++;
        ret = 1;
    } else {
        rs->missed++;
        ret = 0;
    }
    raw_spin_unlock(&rs->lock);
    local_irq_restore(flags);
    return ret;
}
