// The fake terminal of the N_TTY and flip-buffer tests, and the doubles of
// the TTY core calls the discipline makes.
#include "tty_env.h"
#include <norix/fcntl.h>
#include <norix/slab.h>
#include <host/layer.h>
#include <gtest/gtest.h>

namespace {

FakeTty *current_fake(struct tty_struct *tty) { return container_of(tty, FakeTty, tty); }

ssize_t fake_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
    current_fake(tty)->out.append((const char *)buf, count);
    return count;
}

unsigned int fake_write_room(struct tty_struct *tty) { return 65536; }

const struct file_operations plain_fops = {};

void tty_port_init_for_test(struct tty_port *port)
{
    tty_buffer_init(port);
    spin_lock_init(&port->lock);
}

struct NTtyRegistration {
    NTtyRegistration() { n_tty_init(); }
} n_tty_registered;

} // namespace

FakeTty::FakeTty(const struct ktermios &termios)
{
    driver.name = "fake";
    driver.num = 1;
    driver.type = TTY_DRIVER_TYPE_SERIAL;
    driver.flags = TTY_DRIVER_REAL_RAW;
    ops.write = fake_write;
    ops.write_room = fake_write_room;
    driver.ops = &ops;
    tty_port_init_for_test(&port);
    tty.driver = &driver;
    tty.ops = &ops;
    tty.port = &port;
    port.itty = &tty;
    strcpy(tty.name, "fake0");
    kref_init(&tty.kref);
    mutex_init(&tty.legacy_mutex);
    mutex_init(&tty.throttle_mutex);
    init_rwsem(&tty.termios_rwsem);
    init_ldsem(&tty.ldisc_sem);
    init_waitqueue_head(&tty.write_wait);
    init_waitqueue_head(&tty.read_wait);
    mutex_init(&tty.atomic_write_lock);
    spin_lock_init(&tty.ctrl.lock);
    spin_lock_init(&tty.flow.lock);
    tty.termios = termios;
    file.f_op = &plain_fops;
    file.f_flags = O_NONBLOCK;
    EXPECT_EQ(tty_ldisc_init(&tty), 0);
    EXPECT_EQ(tty.ldisc->ops->open(&tty), 0);
}

FakeTty::~FakeTty()
{
    tty.ldisc->ops->close(&tty);
    tty_ldisc_deinit(&tty);
    tty_buffer_cancel_work(&port);
    tty_buffer_free_all(&port);
}

size_t FakeTty::type(const std::string &chars, const u8 *flags)
{
    return tty_ldisc_receive_buf(tty.ldisc, (const u8 *)chars.data(), flags, chars.size());
}

ssize_t FakeTty::read(std::string &got, size_t n)
{
    void *cookie = nullptr;
    unsigned long offset = 0;
    ssize_t ret = 0;
    got.clear();
    do {
        u8 buf[64];
        ssize_t size = tty.ldisc->ops->read(&tty, &file, buf, std::min(n - offset, sizeof(buf)), &cookie, offset);
        if (size <= 0) {
            ret = offset ? (ssize_t)offset : size;
            if (size < 0 || !cookie)
                return ret;
            continue;
        }
        got.append((const char *)buf, size);
        offset += size;
        ret = offset;
    } while (cookie);
    return ret;
}

void FakeTty::set(const struct ktermios &termios)
{
    struct ktermios old = tty.termios;
    tty.termios = termios;
    tty.ldisc->ops->set_termios(&tty, &old);
}

std::string FakeTty::take_output()
{
    std::string o;
    o.swap(out);
    return o;
}

// The TTY core around the discipline: a terminal that is never hung up,
// has no job control and sends one character at a time through write.
int tty_put_char(struct tty_struct *tty, u8 ch) { return tty->ops->write(tty, &ch, 1); }
void __stop_tty(struct tty_struct *tty) { tty->flow.stopped = true; }
void __start_tty(struct tty_struct *tty) { tty->flow.stopped = false; }
void stop_tty(struct tty_struct *tty) { __stop_tty(tty); }
void start_tty(struct tty_struct *tty) { __start_tty(tty); }
void tty_wakeup(struct tty_struct *tty) {}
int tty_check_change(struct tty_struct *tty) { return 0; }
int __tty_check_change(struct tty_struct *tty, int sig) { return 0; }
struct pid *tty_get_pgrp(struct tty_struct *tty) { return nullptr; }
int kill_pgrp(struct pid *pid, int sig, int priv) { return 0; }
void put_pid(struct pid *pid) {}
bool tty_hung_up_p(struct file *filp) { return false; }
ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *iter) { return 0; }
void tty_driver_flush_buffer(struct tty_struct *tty) {}
unsigned int tty_write_room(struct tty_struct *tty) { return tty->ops->write_room(tty); }
unsigned int tty_chars_in_buffer(struct tty_struct *tty) { return 0; }
bool tty_throttle_safe(struct tty_struct *tty) { return false; }
bool tty_unthrottle_safe(struct tty_struct *tty) { return false; }
void tty_unthrottle(struct tty_struct *tty) {}
int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg) { return -ENOIOCTLCMD; }
void kill_fasync(struct fasync_struct **fp, int sig, int band) {}
const char *tty_name(const struct tty_struct *tty) { return tty ? tty->name : "NULL tty"; }
const char *tty_driver_name(const struct tty_struct *tty) { return tty && tty->driver ? tty->driver->name : ""; }
void tty_lock(struct tty_struct *tty) { mutex_lock(&tty->legacy_mutex); }
void tty_unlock(struct tty_struct *tty) { mutex_unlock(&tty->legacy_mutex); }
int capable(int cap) { return 1; }
int __request_module(bool wait, const char *fmt, ...) { return -ENOENT; }
void *vzalloc(unsigned long size) { return kzalloc(size, GFP_KERNEL); }
void vfree(const void *addr) { kfree(addr); }
