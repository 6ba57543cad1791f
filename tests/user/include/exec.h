/* Program execution and the files the exec tests make. */
#ifndef USER_EXEC_H
#define USER_EXEC_H

#include "usys.h"

#define NR_open 5
#define NR_execve 11
#define NR_unlink 10
#define NR_execveat 387

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0x40
#define O_TRUNC 0x200
#define O_CLOEXEC 0x80000
#define AT_EMPTY_PATH 0x1000

#define ENOEXEC 8
#define EBADF 9
#define EACCES 13
#define ETXTBSY 26
#define ELOOP 40
#define ELIBBAD 80

#define AT_NULL 0
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_ENTRY 9
#define AT_UID 11
#define AT_PLATFORM 15
#define AT_HWCAP 16
#define AT_SECURE 23
#define AT_RANDOM 25
#define AT_EXECFN 31
#define HWCAP_THUMB 0x4
#define HWCAP_VFP 0x40

static inline long sys_open(const char *path, int flags, int mode) { return syscall3(NR_open, (long)path, flags, mode); }
static inline long sys_close(int fd) { return syscall1(__NR_close, fd); }
static inline long sys_unlink(const char *path) { return syscall1(NR_unlink, (long)path); }
static inline long sys_execve(const char *path, char *const *argv, char *const *envp)
{
    return syscall3(NR_execve, (long)path, (long)argv, (long)envp);
}
static inline long sys_execveat(int fd, const char *path, char *const *argv, char *const *envp, int flags)
{
    return syscall5(NR_execveat, fd, (long)path, (long)argv, (long)envp, flags);
}
static inline pid_t sys_fork_exec(void) { return syscall0(__NR_fork); }

// Runs a command line through busybox's shell; its wait status.
static inline int run_sh(const char *cmd)
{
    pid_t pid = sys_fork_exec();
    if (pid == 0) {
        char *argv[] = { "sh", "-c", (char *)cmd, 0 };
        char *envp[] = { "PATH=/bin", "HOME=/", 0 };
        long ret = sys_execve("/bin/busybox", argv, envp);
        sys_exit_group(100 + (int)-ret);
    }
    int status = -1;
    if (sys_wait4(pid, &status, 0, 0) != pid)
        return -1;
    return status;
}

/* Writes a file of n bytes with the given mode (replacing an old one). */
static inline int write_file(const char *path, const void *data, size_t n, int mode)
{
    sys_unlink(path);
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return (int)fd;
    long w = sys_write((int)fd, data, n);
    sys_close((int)fd);
    return w == (long)n ? 0 : -1;
}

static inline int streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

#endif
