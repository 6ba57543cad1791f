#pragma once
// Terminals: the object that joins a driver line, its port, a line
// discipline and the job-control state while the line is open.
#include <norix/types.h>
#include <norix/kref.h>
#include <norix/mutex.h>
#include <norix/rwsem.h>
#include <norix/spinlock.h>
#include <norix/wait.h>
#include <norix/workqueue.h>
#include <norix/list.h>
#include <norix/termios.h>
#include <norix/tty_driver.h>
#include <norix/tty_ldisc.h>
#include <norix/tty_port.h>
#include <norix/tty_flip.h>
#include <norix/serial.h>

struct pid;
struct fasync_struct;
struct file_operations;
struct task_struct;
struct file;
struct inode;
struct kiocb;
struct iov_iter;

struct tty_struct {
    struct kref kref;
    int index;
    struct device *dev;
    struct tty_driver *driver;
    struct tty_port *port;
    const struct tty_operations *ops;
    struct tty_ldisc *ldisc;
    struct ld_semaphore ldisc_sem;
    struct mutex atomic_write_lock;
    struct mutex legacy_mutex;
    struct mutex throttle_mutex;
    struct rw_semaphore termios_rwsem;
    struct mutex winsize_mutex;
    struct ktermios termios, termios_locked;
    char name[64];
    unsigned long flags;
    int count;
    unsigned int receive_room;
    struct winsize winsize;
    struct {
        spinlock_t lock;
        bool stopped;
        bool tco_stopped;
    } flow;
    struct {
        struct pid *pgrp;
        struct pid *session;
        spinlock_t lock;
        unsigned char pktstatus;
        bool packet;
    } ctrl;
    bool hw_stopped;
    bool closing;
    int flow_change;
    struct tty_struct *link;
    struct fasync_struct *fasync;
    wait_queue_head_t write_wait;
    wait_queue_head_t read_wait;
    struct work_struct hangup_work;
    void *disc_data;
    void *driver_data;
    spinlock_t files_lock;
    int write_cnt;
    u8 *write_buf;
    struct list_head tty_files;
    struct work_struct SAK_work;
};

struct tty_file_private {
    struct tty_struct *tty;
    struct file *file;
    struct list_head list;
};

// Terminal flags (bit numbers of flags).
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_LDISC_OPEN 11
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_HUPPING 19
#define TTY_LDISC_CHANGING 20
#define TTY_LDISC_HALTED 22

// Throttle request states (flow_change).
#define TTY_THROTTLE_SAFE 1
#define TTY_UNTHROTTLE_SAFE 2

#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5

// The settings helpers: termios field tests.
#define _I_FLAG(tty, f) ((tty)->termios.c_iflag & (f))
#define _O_FLAG(tty, f) ((tty)->termios.c_oflag & (f))
#define _C_FLAG(tty, f) ((tty)->termios.c_cflag & (f))
#define _L_FLAG(tty, f) ((tty)->termios.c_lflag & (f))
#define START_CHAR(tty) ((tty)->termios.c_cc[VSTART])
#define STOP_CHAR(tty) ((tty)->termios.c_cc[VSTOP])
#define C_CLOCAL(tty) _C_FLAG((tty), CLOCAL)
#define C_HUPCL(tty) _C_FLAG((tty), HUPCL)
#define C_BAUD(tty) _C_FLAG((tty), CBAUD)
#define C_CRTSCTS(tty) _C_FLAG((tty), CRTSCTS)
#define C_CREAD(tty) _C_FLAG((tty), CREAD)
#define I_IXON(tty) _I_FLAG((tty), IXON)
#define I_IXOFF(tty) _I_FLAG((tty), IXOFF)
#define I_IXANY(tty) _I_FLAG((tty), IXANY)
#define L_ICANON(tty) _L_FLAG((tty), ICANON)
#define L_TOSTOP(tty) _L_FLAG((tty), TOSTOP)
#define L_EXTPROC(tty) _L_FLAG((tty), EXTPROC)

extern struct mutex tty_mutex;
extern const struct file_operations tty_fops;

// Registry and system nodes.
int tty_init(void);
const char *tty_name(const struct tty_struct *tty);
const char *tty_driver_name(const struct tty_struct *tty);
dev_t tty_devnum(struct tty_struct *tty);
int tty_dev_name_to_number(const char *name, dev_t *number);
struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index);
void tty_default_fops(struct file_operations *fops);
void console_sysfs_notify(void);

// Objects, open and release.
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
void tty_release_struct(struct tty_struct *tty, int idx);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
struct tty_struct *tty_kref_get(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
void tty_lock(struct tty_struct *tty);
int tty_lock_interruptible(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);
struct tty_struct *tty_kopen_exclusive(dev_t device);
struct tty_struct *tty_kopen_shared(dev_t device);
void tty_kclose(struct tty_struct *tty);
void tty_save_termios(struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);

// File operations and the core ioctls.
int tty_write_lock(struct tty_struct *tty, bool ndelay);
void tty_write_unlock(struct tty_struct *tty);
void tty_write_message(struct tty_struct *tty, char *msg);
int tty_put_char(struct tty_struct *tty, u8 c);
void tty_wakeup(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
int tty_send_xchar(struct tty_struct *tty, u8 ch);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int tty_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount);

// Settings.
int tty_set_termios(struct tty_struct *tty, struct ktermios *kt);
int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
int __tty_perform_flush(struct tty_struct *tty, unsigned long arg);
unsigned int tty_chars_in_buffer(struct tty_struct *tty);
unsigned int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
bool tty_throttle_safe(struct tty_struct *tty);
bool tty_unthrottle_safe(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
static inline speed_t tty_get_baud_rate(const struct tty_struct *tty) { return tty_termios_baud_rate(&tty->termios); }

// Job control.
int tty_check_change(struct tty_struct *tty);
int __tty_check_change(struct tty_struct *tty, int sig);
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
                       unsigned long arg);
struct pid *tty_get_pgrp(struct tty_struct *tty);
struct tty_struct *get_current_tty(void);
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty);
void proc_clear_tty(struct task_struct *p);
void session_clear_tty(struct pid *session);
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
void disassociate_ctty(int on_exit);
void no_tty(void);

// Hangup and the secure attention key.
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_session(struct tty_struct *tty);
void tty_vhangup_self(void);
bool tty_hung_up_p(struct file *filp);
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);

struct tty_struct *file_tty(struct file *file);

static inline bool tty_io_error(struct tty_struct *tty) { return test_bit(TTY_IO_ERROR, &tty->flags); }
static inline bool tty_throttled(struct tty_struct *tty) { return test_bit(TTY_THROTTLED, &tty->flags); }
