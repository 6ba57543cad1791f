// Terminal settings: the standard settings, speed encoding, the settings
// ioctls with the locked-settings mask, draining, flushing and throttling.
#include <norix/tty.h>
#include <norix/uaccess.h>
#include <norix/string.h>
#include <norix/capability.h>
#include <norix/sched.h>
#include <norix/sched/signal.h>
#include <norix/bug.h>
#include "tty.h"


void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
    tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

unsigned int tty_chars_in_buffer(struct tty_struct *tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

unsigned int tty_write_room(struct tty_struct *tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

bool tty_throttle_safe(struct tty_struct *tty)
{
    bool ret = false;

    mutex_lock(&tty->throttle_mutex);
    if (!test_bit(TTY_THROTTLED, &tty->flags)) {
        if (tty->flow_change != TTY_THROTTLE_SAFE)
            ret = true;
        else {
            set_bit(TTY_THROTTLED, &tty->flags);
            if (tty->ops->throttle)
                tty->ops->throttle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

bool tty_unthrottle_safe(struct tty_struct *tty)
{
    bool ret = false;

    mutex_lock(&tty->throttle_mutex);
    if (test_bit(TTY_THROTTLED, &tty->flags)) {
        if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
            ret = true;
        else {
            clear_bit(TTY_THROTTLED, &tty->flags);
            if (tty->ops->unthrottle)
                tty->ops->unthrottle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

void tty_unthrottle(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
    if (!timeout)
        timeout = TIMEOUT_INFINITE;

    timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
    if (timeout <= 0)
        return;
    if (timeout == TIMEOUT_INFINITE)
        timeout = 0;
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, timeout);
}

static void unset_locked_termios(struct tty_struct *tty, const struct ktermios *old)
{
    struct ktermios *termios = &tty->termios;
    struct ktermios *locked = &tty->termios_locked;
    int i;

#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
    NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
    NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
    NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
    NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
#undef NOSET_MASK
    termios->c_line = locked->c_line ? old->c_line : termios->c_line;
    for (i = 0; i < NCCS; i++)
        termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
}

int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
    struct ktermios old_termios;
    struct tty_ldisc *ld;

    WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);

    down_write(&tty->termios_rwsem);
    old_termios = tty->termios;
    tty->termios = *new_termios;
    unset_locked_termios(tty, &old_termios);
    // The address bit changes only through the serial RS-485 settings.
    tty->termios.c_cflag ^= (tty->termios.c_cflag ^ old_termios.c_cflag) & ADDRB;

    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old_termios);
    else
        tty_termios_copy_hw(&tty->termios, &old_termios);

    ld = tty_ldisc_ref(tty);
    if (ld != nullptr) {
        if (ld->ops->set_termios)
            ld->ops->set_termios(tty, &old_termios);
        tty_ldisc_deref(ld);
    }
    up_write(&tty->termios_rwsem);
    return 0;
}

#define TERMIOS_FLUSH 1
#define TERMIOS_WAIT 2
#define TERMIOS_TERMIO 4
#define TERMIOS_OLD 8

static int user_termio_to_kernel_termios(struct ktermios *termios, const struct termio *termio)
{
    struct termio v;

    if (copy_from_user(&v, termio, sizeof(struct termio)))
        return -EFAULT;
    termios->c_iflag = (0xffff0000 & termios->c_iflag) | v.c_iflag;
    termios->c_oflag = (0xffff0000 & termios->c_oflag) | v.c_oflag;
    termios->c_cflag = (0xffff0000 & termios->c_cflag) | v.c_cflag;
    termios->c_lflag = (0xffff0000 & termios->c_lflag) | v.c_lflag;
    termios->c_line = v.c_line;
    memcpy(termios->c_cc, v.c_cc, NCC);
    return 0;
}

static int kernel_termios_to_user_termio(struct termio *termio, const struct ktermios *termios)
{
    struct termio v;

    memset(&v, 0, sizeof(struct termio));
    v.c_iflag = termios->c_iflag;
    v.c_oflag = termios->c_oflag;
    v.c_cflag = termios->c_cflag;
    v.c_lflag = termios->c_lflag;
    v.c_line = termios->c_line;
    memcpy(v.c_cc, termios->c_cc, NCC);
    return copy_to_user(termio, &v, sizeof(struct termio)) ? -EFAULT : 0;
}

// A partly faulting copy leaves the rest of the kernel record zeroed.
static int user_termios_to_kernel_termios(struct ktermios *k, const void *u, size_t len)
{
    unsigned long left = copy_from_user(k, u, len);
    if (left) {
        memset((u8 *)k + len - left, 0, left);
        return -EFAULT;
    }
    return 0;
}

static int set_termios(struct tty_struct *tty, void *arg, int opt)
{
    struct ktermios tmp_termios;
    struct tty_ldisc *ld;
    int retval = tty_check_change(tty);

    if (retval)
        return retval;

    down_read(&tty->termios_rwsem);
    tmp_termios = tty->termios;
    up_read(&tty->termios_rwsem);

    if (opt & TERMIOS_TERMIO) {
        if (user_termio_to_kernel_termios(&tmp_termios, (struct termio *)arg))
            return -EFAULT;
    } else if (opt & TERMIOS_OLD) {
        if (user_termios_to_kernel_termios(&tmp_termios, arg, sizeof(struct termios)))
            return -EFAULT;
    } else {
        if (user_termios_to_kernel_termios(&tmp_termios, arg, sizeof(struct termios2)))
            return -EFAULT;
    }

    // A code speed is always readable back as a number.
    tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
    tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

    if (opt & (TERMIOS_FLUSH | TERMIOS_WAIT)) {
    retry_write_wait:
        retval = wait_event_interruptible(tty->write_wait, !tty_chars_in_buffer(tty));
        if (retval < 0)
            return retval;
        if (tty_write_lock(tty, false) < 0)
            goto retry_write_wait;
        // Output queued meanwhile: drain again.
        if (tty_chars_in_buffer(tty)) {
            tty_write_unlock(tty);
            goto retry_write_wait;
        }
        ld = tty_ldisc_ref(tty);
        if (ld != nullptr) {
            if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
                ld->ops->flush_buffer(tty);
            tty_ldisc_deref(ld);
        }
        if ((opt & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
            tty->ops->wait_until_sent(tty, 0);
            if (signal_pending(current)) {
                tty_write_unlock(tty);
                return -ERESTARTSYS;
            }
        }
        tty_set_termios(tty, &tmp_termios);
        tty_write_unlock(tty);
    } else {
        tty_set_termios(tty, &tmp_termios);
    }
    return 0;
}

static void copy_termios(struct tty_struct *tty, struct ktermios *kterm)
{
    down_read(&tty->termios_rwsem);
    *kterm = tty->termios;
    up_read(&tty->termios_rwsem);
}

static void copy_termios_locked(struct tty_struct *tty, struct ktermios *kterm)
{
    down_read(&tty->termios_rwsem);
    *kterm = tty->termios_locked;
    up_read(&tty->termios_rwsem);
}

static int get_termio(struct tty_struct *tty, struct termio *termio)
{
    struct ktermios kterm;
    copy_termios(tty, &kterm);
    return kernel_termios_to_user_termio(termio, &kterm);
}

int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    struct tty_struct *real_tty;
    void *p = (void *)arg;
    int ret = 0;
    struct ktermios kterm;

    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        real_tty = tty->link;
    else
        real_tty = tty;

    switch (cmd) {
    case TCGETS:
        copy_termios(real_tty, &kterm);
        if (copy_to_user(p, &kterm, sizeof(struct termios)))
            ret = -EFAULT;
        return ret;
    case TCGETS2:
        copy_termios(real_tty, &kterm);
        if (copy_to_user(p, &kterm, sizeof(struct termios2)))
            ret = -EFAULT;
        return ret;
    case TCSETSF:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETSW:
        return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_OLD);
    case TCSETS:
        return set_termios(real_tty, p, TERMIOS_OLD);
    case TCSETSF2:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW2:
        return set_termios(real_tty, p, TERMIOS_WAIT);
    case TCSETS2:
        return set_termios(real_tty, p, 0);
    case TCGETA:
        return get_termio(real_tty, (struct termio *)p);
    case TCSETAF:
        return set_termios(real_tty, p, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETAW:
        return set_termios(real_tty, p, TERMIOS_WAIT | TERMIOS_TERMIO);
    case TCSETA:
        return set_termios(real_tty, p, TERMIOS_TERMIO);
    case TIOCGLCKTRMIOS:
        copy_termios_locked(real_tty, &kterm);
        if (copy_to_user(p, &kterm, sizeof(struct termios)))
            ret = -EFAULT;
        return ret;
    case TIOCSLCKTRMIOS:
        if (!capable(CAP_SYS_ADMIN) && !capable(CAP_CHECKPOINT_RESTORE))
            return -EPERM;
        copy_termios_locked(real_tty, &kterm);
        if (user_termios_to_kernel_termios(&kterm, p, sizeof(struct termios)))
            return -EFAULT;
        down_write(&real_tty->termios_rwsem);
        real_tty->termios_locked = kterm;
        up_write(&real_tty->termios_rwsem);
        return 0;
    case TIOCGSOFTCAR:
        copy_termios(real_tty, &kterm);
        ret = put_user((kterm.c_cflag & CLOCAL) ? 1 : 0, (int *)arg);
        return ret;
    case TIOCSSOFTCAR: {
        int arg_val;
        if (get_user(arg_val, (unsigned int *)arg))
            return -EFAULT;
        down_write(&real_tty->termios_rwsem);
        struct ktermios old = real_tty->termios;
        real_tty->termios.c_cflag = (real_tty->termios.c_cflag & ~CLOCAL) | (arg_val ? CLOCAL : 0);
        if (real_tty->ops->set_termios)
            real_tty->ops->set_termios(real_tty, &old);
        if ((real_tty->termios.c_cflag & CLOCAL) != (arg_val ? CLOCAL : 0))
            ret = -EINVAL;
        up_write(&real_tty->termios_rwsem);
        return ret;
    }
    case 0x5432:
    case 0x5433:
    case 0x5434:
    case 0x5435:
        return -ENOTTY;
    default:
        return -ENOIOCTLCMD;
    }
}

int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
    struct tty_ldisc *ld = tty->ldisc;

    switch (arg) {
    case TCIFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
        break;
    case TCIOFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
        fallthrough;
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
    struct tty_ldisc *ld;
    int retval = tty_check_change(tty);

    if (retval)
        return retval;
    ld = tty_ldisc_ref_wait(tty);
    retval = __tty_perform_flush(tty, arg);
    if (ld)
        tty_ldisc_deref(ld);
    return retval;
}

int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    int retval;

    switch (cmd) {
    case TCXONC:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        switch (arg) {
        case TCOOFF:
            spin_lock_irq(&tty->flow.lock);
            if (!tty->flow.tco_stopped) {
                tty->flow.tco_stopped = true;
                __stop_tty(tty);
            }
            spin_unlock_irq(&tty->flow.lock);
            break;
        case TCOON:
            spin_lock_irq(&tty->flow.lock);
            if (tty->flow.tco_stopped) {
                tty->flow.tco_stopped = false;
                __start_tty(tty);
            }
            spin_unlock_irq(&tty->flow.lock);
            break;
        case TCIOFF:
            if (STOP_CHAR(tty) != '\0')
                retval = tty_send_xchar(tty, STOP_CHAR(tty));
            break;
        case TCION:
            if (START_CHAR(tty) != '\0')
                retval = tty_send_xchar(tty, START_CHAR(tty));
            break;
        default:
            return -EINVAL;
        }
        return retval;
    case TCFLSH:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        return __tty_perform_flush(tty, arg);
    default:
        return tty_mode_ioctl(tty, cmd, arg);
    }
}
