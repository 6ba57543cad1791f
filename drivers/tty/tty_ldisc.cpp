// Line disciplines: the registry of operation tables by number, the
// instance each terminal has, and switching, halting, re-attaching and
// releasing it under the discipline semaphore.
#include <norix/tty.h>
#include <norix/slab.h>
#include <norix/kmod.h>
#include <norix/capability.h>
#include <norix/printk.h>
#include <norix/panic.h>
#include <norix/sched.h>
#include <norix/bug.h>
#include <norix/jiffies.h>
#include <norix/init.h>
#include "tty.h"

static DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);
static struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

int tty_ldisc_autoload = 1;

int tty_register_ldisc(struct tty_ldisc_ops *new_ldisc)
{
    unsigned long flags;

    if (new_ldisc->num < N_TTY || new_ldisc->num >= NR_LDISCS)
        return -EINVAL;
    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    tty_ldiscs[new_ldisc->num] = new_ldisc;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return 0;
}

void tty_unregister_ldisc(struct tty_ldisc_ops *ldisc)
{
    unsigned long flags;

    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    tty_ldiscs[ldisc->num] = nullptr;
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

static struct tty_ldisc_ops *get_ldops(int disc)
{
    unsigned long flags;
    struct tty_ldisc_ops *ldops, *ret;

    raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
    ret = (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
    ldops = tty_ldiscs[disc];
    if (ldops)
        ret = ldops; // built-in disciplines: there is no module to pin
    raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
    return ret;
}

static struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
    struct tty_ldisc *ld;
    struct tty_ldisc_ops *ldops;

    if (disc < N_TTY || disc >= NR_LDISCS)
        return (struct tty_ldisc *)ERR_PTR(-EINVAL);

    ldops = get_ldops(disc);
    if (IS_ERR(ldops)) {
        if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
            return (struct tty_ldisc *)ERR_PTR(-EPERM);
        (void)request_module("tty-ldisc-%d", disc);
        ldops = get_ldops(disc);
        if (IS_ERR(ldops))
            return (struct tty_ldisc *)ERR_CAST(ldops);
    }

    // An instance is a few words: the allocation may wait but not fail.
    ld = (struct tty_ldisc *)kmalloc(sizeof(*ld), GFP_KERNEL | __GFP_NOFAIL);
    ld->ops = ldops;
    ld->tty = tty;
    return ld;
}

static void tty_ldisc_put(struct tty_ldisc *ld)
{
    if (WARN_ON_ONCE(!ld))
        return;
    kfree(ld);
}

struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
    struct tty_ldisc *ld;

    ldsem_down_read(&tty->ldisc_sem, TIMEOUT_INFINITE);
    ld = tty->ldisc;
    if (!ld)
        ldsem_up_read(&tty->ldisc_sem);
    return ld;
}

struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
    struct tty_ldisc *ld = nullptr;

    if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
        ld = tty->ldisc;
        if (!ld)
            ldsem_up_read(&tty->ldisc_sem);
    }
    return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

static inline int __tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
    return ldsem_down_write(&tty->ldisc_sem, timeout);
}

static inline void __tty_ldisc_unlock(struct tty_struct *tty) { ldsem_up_write(&tty->ldisc_sem); }

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
    // Kick readers and writers sleeping inside the discipline.
    set_bit(TTY_LDISC_CHANGING, &tty->flags);
    wake_up_interruptible_all(&tty->read_wait);
    wake_up_interruptible_all(&tty->write_wait);

    if (!__tty_ldisc_lock(tty, timeout))
        return -EBUSY;
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
    clear_bit(TTY_LDISC_HALTED, &tty->flags);
    clear_bit(TTY_LDISC_CHANGING, &tty->flags);
    __tty_ldisc_unlock(tty);
}

// A pair is locked lower address first.
static int tty_ldisc_lock_pair_timeout(struct tty_struct *tty, struct tty_struct *tty2, unsigned long timeout)
{
    int ret;

    if (tty < tty2) {
        ret = __tty_ldisc_lock(tty, timeout);
        if (ret) {
            ret = __tty_ldisc_lock(tty2, timeout);
            if (!ret)
                __tty_ldisc_unlock(tty);
        }
    } else {
        // If this is a pair, lock the other side first.
        if (tty2) {
            ret = __tty_ldisc_lock(tty2, timeout);
            if (ret) {
                ret = __tty_ldisc_lock(tty, timeout);
                if (!ret)
                    __tty_ldisc_unlock(tty2);
            }
        } else {
            ret = __tty_ldisc_lock(tty, timeout);
        }
    }
    if (!ret)
        return -EBUSY;
    set_bit(TTY_LDISC_HALTED, &tty->flags);
    if (tty2)
        set_bit(TTY_LDISC_HALTED, &tty2->flags);
    return 0;
}

static void tty_ldisc_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    tty_ldisc_lock_pair_timeout(tty, tty2, TIMEOUT_INFINITE);
}

static void tty_ldisc_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
    __tty_ldisc_unlock(tty);
    if (tty2)
        __tty_ldisc_unlock(tty2);
}

void tty_ldisc_flush(struct tty_struct *tty)
{
    struct tty_ldisc *ld = tty_ldisc_ref(tty);

    tty_buffer_flush(tty, ld);
    if (ld)
        tty_ldisc_deref(ld);
}

static void tty_set_termios_ldisc(struct tty_struct *tty, int disc)
{
    down_write(&tty->termios_rwsem);
    tty->termios.c_line = disc;
    up_write(&tty->termios_rwsem);

    tty->disc_data = nullptr;
    tty->receive_room = 0;
}

static int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
    WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret)
            clear_bit(TTY_LDISC_OPEN, &tty->flags);
        return ret;
    }
    return 0;
}

static void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
    WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
    clear_bit(TTY_LDISC_OPEN, &tty->flags);
    if (ld->ops->close)
        ld->ops->close(tty);
}

static int tty_ldisc_failto(struct tty_struct *tty, int ld)
{
    struct tty_ldisc *disc = tty_ldisc_get(tty, ld);
    int r;

    if (IS_ERR(disc))
        return PTR_ERR(disc);
    tty->ldisc = disc;
    tty_set_termios_ldisc(tty, ld);
    r = tty_ldisc_open(tty, disc);
    if (r < 0)
        tty_ldisc_put(disc);
    return r;
}

static void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
    // Try the old discipline again, then N_TTY, then N_NULL.
    if (tty_ldisc_failto(tty, old->ops->num) < 0) {
        const char *name = tty_name(tty);

        pr_warn("Falling back ldisc for %s.\n", name);
        if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
            panic("Couldn't open N_NULL ldisc for %s.", name);
    }
}

int tty_set_ldisc(struct tty_struct *tty, int disc)
{
    int retval;
    struct tty_ldisc *old_ldisc, *new_ldisc;

    new_ldisc = tty_ldisc_get(tty, disc);
    if (IS_ERR(new_ldisc))
        return PTR_ERR(new_ldisc);

    tty_lock(tty);
    retval = tty_ldisc_lock(tty, 5 * HZ);
    if (retval)
        goto err;

    if (!tty->ldisc) {
        retval = -EIO;
        goto out;
    }
    // Same discipline: nothing to change.
    if (tty->ldisc->ops->num == disc)
        goto out;
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        retval = -EIO;
        goto out;
    }
    if (tty->ops->ldisc_ok) {
        retval = tty->ops->ldisc_ok(tty, disc);
        if (retval)
            goto out;
    }

    old_ldisc = tty->ldisc;
    tty_ldisc_close(tty, old_ldisc);
    tty->ldisc = new_ldisc;
    tty_set_termios_ldisc(tty, disc);
    retval = tty_ldisc_open(tty, new_ldisc);
    if (retval < 0) {
        tty_ldisc_put(new_ldisc);
        tty_ldisc_restore(tty, old_ldisc);
    }

    if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
        down_read(&tty->termios_rwsem);
        tty->ops->set_ldisc(tty);
        up_read(&tty->termios_rwsem);
    }
    // The spare reference is the old instance after a switch.
    new_ldisc = old_ldisc;
out:
    tty_ldisc_unlock(tty);
    // Input received meanwhile goes to the new discipline.
    tty_buffer_restart_work(tty->port);
err:
    tty_ldisc_put(new_ldisc);
    tty_unlock(tty);
    return retval;
}

static void tty_ldisc_kill(struct tty_struct *tty)
{
    if (!tty->ldisc)
        return;
    tty_ldisc_close(tty, tty->ldisc);
    tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

static void tty_reset_termios(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    tty->termios = tty->driver->init_termios;
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    up_write(&tty->termios_rwsem);
}

int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
    struct tty_ldisc *ld;
    int retval;

    ld = tty_ldisc_get(tty, disc);
    if (IS_ERR(ld)) {
        BUG_ON(disc == N_TTY);
        return PTR_ERR(ld);
    }
    if (tty->ldisc) {
        tty_ldisc_close(tty, tty->ldisc);
        tty_ldisc_put(tty->ldisc);
    }
    tty->ldisc = ld;
    tty_set_termios_ldisc(tty, disc);
    retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval) {
        tty_ldisc_put(tty->ldisc);
        tty->ldisc = nullptr;
    }
    return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty, bool reinit)
{
    struct tty_ldisc *ld;

    ld = tty_ldisc_ref(tty);
    if (ld != nullptr) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        tty_ldisc_deref(ld);
    }

    wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
    wake_up_interruptible_poll(&tty->read_wait, EPOLLIN);

    tty_ldisc_lock(tty, TIMEOUT_INFINITE);
    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
        tty_reset_termios(tty);
    if (tty->ldisc) {
        if (reinit) {
            if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
                WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
        } else {
            tty_ldisc_kill(tty);
        }
    }
    tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
    int retval = tty_ldisc_open(tty, tty->ldisc);
    if (retval)
        return retval;
    if (o_tty) {
        retval = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (retval) {
            tty_ldisc_close(tty, tty->ldisc);
            return retval;
        }
    }
    return 0;
}

void tty_ldisc_release(struct tty_struct *tty)
{
    struct tty_struct *o_tty = tty->link;

    tty_ldisc_lock_pair(tty, o_tty);
    tty_ldisc_kill(tty);
    if (o_tty)
        tty_ldisc_kill(o_tty);
    tty_ldisc_unlock_pair(tty, o_tty);
}

int tty_ldisc_init(struct tty_struct *tty)
{
    struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        return PTR_ERR(ld);
    tty->ldisc = ld;
    return 0;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
    if (tty->ldisc)
        tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

// N_NULL: the discipline of last resort; it takes and gives nothing.
static ssize_t n_null_read(struct tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie,
                           unsigned long offset)
{
    return -EOPNOTSUPP;
}

static ssize_t n_null_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
    return -EOPNOTSUPP;
}

static struct tty_ldisc_ops null_ldisc = {
    .name = "n_null",
    .num = N_NULL,
    .read = n_null_read,
    .write = n_null_write,
};

static int __init n_null_init(void) { return tty_register_ldisc(&null_ldisc); }
device_initcall(n_null_init);
