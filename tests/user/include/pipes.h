/*
 * Calls and constants of the pipes_* programs: pipes, splice and sendfile,
 * poll and select, fcntl and ioctl.
 */
#ifndef USER_PIPES_H
#define USER_PIPES_H

#include "check.h"
#include "uapi.h"
#include "sig.h"
#include "proc.h"

#define __NR_open 5
#define __NR_lseek 19
#define __NR_pipe 42
#define __NR_ioctl 54
#define __NR_fcntl 55
#define __NR_setrlimit 75
#define __NR_getrlimit 191
#define __NR_newselect 142
#define __NR_poll 168
#define __NR_sendfile 187
#define __NR_fcntl64 221
#define __NR_sendfile64 239
#define __NR_setresuid 208
#define __NR_pselect6_time32 335
#define __NR_ppoll_time32 336
#define __NR_splice 340
#define __NR_tee 342
#define __NR_vmsplice 343
#define __NR_pipe2 359
#define __NR_copy_file_range 391
#define __NR_pselect6 413
#define __NR_ppoll 414

#define EBADF 9
#define ENXIO 6
#define ESPIPE 29
#define EPIPE 32
#define ENOTTY 25
#define EOVERFLOW 75
#define ENOPKG 65

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define O_CREAT 0x40
#define O_TRUNC 0x200
#define O_APPEND 0x400
#define O_NONBLOCK 0x800
#define FASYNC 0x2000
#define O_DIRECT 0x10000
#define O_LARGEFILE 0x20000
#define O_CLOEXEC 0x80000
#define O_EXCL 0x80

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_GETLK64 12
#define F_SETOWN_EX 15
#define F_GETOWN_EX 16
#define F_DUPFD_CLOEXEC 1030
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032
#define FD_CLOEXEC 1
#define F_OWNER_PID 1
#define F_OWNER_PGRP 2

#define FIONREAD 0x541B
#define FIONBIO 0x5421
#define FIONCLEX 0x5450
#define FIOCLEX 0x5451
#define FIOASYNC 0x5452
#define FIGETBSZ 2
#define TCGETS 0x5401

#define SIGIO 29
#define RLIMIT_NOFILE 7

#define POLLIN 0x001
#define POLLOUT 0x004
#define POLLERR 0x008
#define POLLHUP 0x010
#define POLLNVAL 0x020
#define POLLRDNORM 0x040
#define POLLWRNORM 0x100

#define SPLICE_F_NONBLOCK 2
#define SPLICE_F_GIFT 8

struct pollfd {
    int fd;
    short events;
    short revents;
};

struct timeval32 {
    long tv_sec;
    long tv_usec;
};

struct timespec64 {
    long long tv_sec;
    long long tv_nsec;
};

struct rlimit32 {
    unsigned long cur, max;
};

struct iovec {
    void *base;
    unsigned long len;
};

struct f_owner_ex {
    int type;
    int pid;
};

static inline long sys_pipe2(int fd[2], int flags) { return syscall2(__NR_pipe2, (long)fd, flags); }
static inline long sys_read(int fd, void *buf, size_t n) { return syscall3(__NR_read, fd, (long)buf, n); }
static inline long sys_close(int fd) { return syscall1(__NR_close, fd); }
static inline long sys_fcntl(int fd, int cmd, long arg) { return syscall3(__NR_fcntl, fd, cmd, arg); }
static inline long sys_ioctl(int fd, unsigned int cmd, long arg) { return syscall3(__NR_ioctl, fd, cmd, arg); }
static inline long sys_open(const char *name, int flags, int mode) { return syscall3(__NR_open, (long)name, flags, mode); }
static inline long sys_poll(struct pollfd *fds, unsigned int n, int ms) { return syscall3(__NR_poll, (long)fds, n, ms); }

/* Reads exactly n bytes unless the pipe ends first; returns the count. */
static inline long read_full(int fd, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        long r = sys_read(fd, (char *)buf + got, n - got);
        if (r <= 0)
            return got ? (long)got : r;
        got += r;
    }
    return got;
}

static inline long write_full(int fd, const void *buf, size_t n)
{
    size_t put = 0;
    while (put < n) {
        long r = sys_write(fd, (const char *)buf + put, n - put);
        if (r <= 0)
            return put ? (long)put : r;
        put += r;
    }
    return put;
}

/* Waits for the child and returns its status word. */
static inline int wait_child(pid_t pid)
{
    int status = -1;
    sys_wait4(pid, &status, 0, NULL);
    return status;
}

static inline void say(const char *s) { sys_write(1, s, strlen(s)); }

#endif
