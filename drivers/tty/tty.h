#pragma once
// What the TTY core's files share among themselves.
#include <norix/tty.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/poll.h>
#include <norix/printk.h>
#include <norix/timer.h>
#include <norix/fcntl.h>
#include <norix/pid.h>
#include <norix/vmalloc.h>

#define tty_msg(fn, tty, f, ...) fn("%s %s: " f, tty_driver_name(tty), tty_name(tty), ##__VA_ARGS__)
#define tty_debug(tty, f, ...) tty_msg(pr_debug, tty, f, ##__VA_ARGS__)
#define tty_notice(tty, f, ...) tty_msg(pr_notice, tty, f, ##__VA_ARGS__)
#define tty_warn(tty, f, ...) tty_msg(pr_warn, tty, f, ##__VA_ARGS__)
#define tty_err(tty, f, ...) tty_msg(pr_err, tty, f, ##__VA_ARGS__)
#define tty_info_ratelimited(tty, f, ...) tty_msg(pr_info, tty, f, ##__VA_ARGS__)

extern int tty_ldisc_autoload;
extern bool tty_legacy_tiocsti;

// Asynchronous notification (file control): the owners of a terminal's
// files in signal-driven mode.
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
#define POLL_IN 1
#define POLL_OUT 2

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(struct tty_struct *tty);
void __tty_hangup(struct tty_struct *tty, int exit_session);
void tty_vhangup_session(struct tty_struct *tty);
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
                       unsigned long arg);
bool tty_hung_up_p(struct file *filp);
ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *iter);
int tty_check_change(struct tty_struct *tty);
void tty_write_unlock(struct tty_struct *tty);
int tty_write_lock(struct tty_struct *tty, bool ndelay);
extern const struct file_operations console_fops;

static inline void tty_set_flow_change(struct tty_struct *tty, int val) { WRITE_ONCE(tty->flow_change, val); }
static inline bool tty_is_writelocked(struct tty_struct *tty) { return mutex_is_locked(&tty->atomic_write_lock); }

// Device-model glue: the "tty" class, its per-line devices and the console
// device with its "active" attribute; the "dev/tty" sysctl directory.
struct device *tty_device_create(dev_t devt, struct device *parent, const char *name, void *drvdata,
                                 const struct attribute_group **groups);
void tty_device_destroy(dev_t devt);
struct device *tty_device_find(dev_t devt);
void tty_device_put(struct device *dev);
void tty_console_device_create(void);
void tty_sysctl_init(void);
void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force);
