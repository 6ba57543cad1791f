#pragma once
// System-call handlers reached through the table (their arguments as the
// calling convention passes them: r0 to r5, 64-bit values in even/odd
// register pairs).
#include <norix/types.h>
#include <norix/signal_types.h>

struct new_utsname;
struct rlimit;
struct rlimit64;
struct pt_regs;
struct __user_cap_header_struct;
struct __user_cap_data_struct;
struct old_timespec32;

extern "C" long sys_ni_syscall(void);
long sys_restart_syscall(void);
long sys_getpid(void);
long sys_getppid(void);
long sys_gettid(void);
long sys_getuid(void);
long sys_getgid(void);
long sys_geteuid(void);
long sys_getegid(void);
long sys_getuid16(void);
long sys_getgid16(void);
long sys_geteuid16(void);
long sys_getegid16(void);
long sys_newuname(struct new_utsname *name);
long sys_sethostname(char *name, int len);
long sys_unshare(unsigned long unshare_flags);
long sys_setns(int fd, int flags);
long sys_umount(char *name, int flags);
long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *data);
long sys_pivot_root(const char *new_root, const char *put_old);
long sys_gethostname(char *name, int len);
long sys_setdomainname(char *name, int len);
long sys_getrlimit(unsigned int resource, struct rlimit *rlim);
long sys_setrlimit(unsigned int resource, struct rlimit *rlim);
long sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit64 *new_rlim, struct rlimit64 *old_rlim);
long sys_getcpu(unsigned *cpup, unsigned *nodep, void *unused);
long sys_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *dataptr);
long sys_capset(struct __user_cap_header_struct *header, const struct __user_cap_data_struct *data);
long sys_personality(unsigned int personality);
long sys_nanosleep_time32(const struct old_timespec32 *rqtp, struct old_timespec32 *rmtp);

struct user_sigaction;
struct old_sigaction;
struct user_stack_t;
long sys_rt_sigaction(int sig, const struct user_sigaction *act, struct user_sigaction *oact, size_t sigsetsize);
long sys_sigaction(int sig, const struct old_sigaction *act, struct old_sigaction *oact);
long sys_rt_sigprocmask(int how, sigset_t *nset, sigset_t *oset, size_t sigsetsize);
long sys_sigprocmask(int how, u32 *nset, u32 *oset);
long sys_rt_sigpending(sigset_t *uset, size_t sigsetsize);
long sys_sigpending(u32 *uset);
long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize);
long sys_sigsuspend(u32 mask);
long sys_pause(void);
long sys_sigaltstack(const struct user_stack_t *uss, struct user_stack_t *uoss);
long sys_kill(pid_t pid, int sig);
struct __kernel_timespec;
long sys_rt_sigtimedwait(const sigset_t *uthese, void *uinfo, const struct __kernel_timespec *uts, size_t sigsetsize);
long sys_rt_sigtimedwait_time32(const sigset_t *uthese, void *uinfo, const struct old_timespec32 *uts,
                                size_t sigsetsize);
long sys_tkill(pid_t pid, int sig);
long sys_tgkill(pid_t tgid, pid_t pid, int sig);
long sys_rt_sigqueueinfo(pid_t pid, int sig, const void *uinfo);
long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, const void *uinfo);

// Processes: creation, exit, waiting, tracing.
struct rusage;
struct clone_args;
long sys_fork(void);
long sys_vfork(void);
long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, unsigned long tls,
               int *child_tidptr);
long sys_clone3(const struct clone_args *uargs, size_t size);
[[noreturn]] long sys_exit(int error_code);
[[noreturn]] long sys_exit_group(int error_code);
long sys_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru);
long sys_waitid(int which, pid_t upid, void *infop, int options, struct rusage *ru);
long kernel_wait4(pid_t upid, int *stat_addr, int options, struct rusage *ru);
long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
struct tms;
struct sysinfo;
long sys_getrusage(int who, struct rusage *ru);
long sys_times(struct tms *tbuf);
long sys_sysinfo(struct sysinfo *info);
long sys_setpriority(int which, int who, int niceval);
long sys_getpriority(int which, int who);
long sys_setpgid(pid_t pid, pid_t pgid);
long sys_getpgid(pid_t pid);
long sys_getpgrp(void);
long sys_getsid(pid_t pid);
long sys_setsid(void);
// Identities and groups.
long sys_setuid(uid_t uid);
long sys_setgid(gid_t gid);
long sys_setreuid(uid_t ruid, uid_t euid);
long sys_setregid(gid_t rgid, gid_t egid);
long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long sys_getresuid(uid_t *ruidp, uid_t *euidp, uid_t *suidp);
long sys_getresgid(gid_t *rgidp, gid_t *egidp, gid_t *sgidp);
long sys_setfsuid(uid_t uid);
long sys_setfsgid(gid_t gid);
long sys_setuid16(u16 uid);
long sys_setgid16(u16 gid);
long sys_setreuid16(u16 ruid, u16 euid);
long sys_setregid16(u16 rgid, u16 egid);
long sys_setresuid16(u16 ruid, u16 euid, u16 suid);
long sys_setresgid16(u16 rgid, u16 egid, u16 sgid);
long sys_getresuid16(u16 *ruidp, u16 *euidp, u16 *suidp);
long sys_getresgid16(u16 *rgidp, u16 *egidp, u16 *sgidp);
long sys_setfsuid16(u16 uid);
long sys_setfsgid16(u16 gid);
long sys_getgroups(int gidsetsize, gid_t *grouplist);
long sys_setgroups(int gidsetsize, gid_t *grouplist);
struct __kernel_timespec;
long sys_clock_gettime(int which_clock, struct __kernel_timespec *tp);
long sys_clock_gettime32(int which_clock, struct old_timespec32 *tp);
long sys_clock_settime(int which_clock, const struct __kernel_timespec *tp);
long sys_clock_settime32(int which_clock, const struct old_timespec32 *tp);
long sys_clock_getres(int which_clock, struct __kernel_timespec *tp);
long sys_clock_getres_time32(int which_clock, struct old_timespec32 *tp);
long sys_clock_nanosleep(int which_clock, int flags, const struct __kernel_timespec *rqtp,
                         struct __kernel_timespec *rmtp);
long sys_clock_nanosleep_time32(int which_clock, int flags, const struct old_timespec32 *rqtp,
                                struct old_timespec32 *rmtp);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);

// The ARM-private calls (0xf0000 and up) and the system-call trace hooks.
extern "C" long arm_syscall(int no, struct pt_regs *regs);
// sigreturn (119) and rt_sigreturn (173): the entry wrappers pass the frame.
extern "C" long sys_sigreturn_wrapper(void);
extern "C" long sys_rt_sigreturn_wrapper(void);
extern "C" long sys_sigreturn(struct pt_regs *regs);
extern "C" long sys_rt_sigreturn(struct pt_regs *regs);
extern "C" int syscall_trace_enter(struct pt_regs *regs);
extern "C" void syscall_trace_exit(struct pt_regs *regs);
extern "C" int do_work_pending(struct pt_regs *regs, unsigned int thread_flags, int syscall);

#define NR_syscalls 456
typedef long (*syscall_fn_t)(void);
extern "C" const syscall_fn_t sys_call_table[NR_syscalls];

// Address spaces.
long sys_brk(unsigned long brk);
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags, unsigned long fd,
                    unsigned long pgoff);
long sys_munmap(unsigned long addr, size_t len);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr);

// Root, working directory and umask (fs/fs_struct.cpp).
long sys_chdir(const char *filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(const char *filename);
long sys_umask(int mask);

// Open files and descriptors.
struct iovec;
struct open_how;
long sys_read(unsigned int fd, char *buf, size_t count);
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen);
long sys_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen);
long sys_preadv(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                unsigned long pos_h);
long sys_pwritev(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h);
long sys_preadv2(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h, int flags);
long sys_pwritev2(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                  unsigned long pos_h, int flags);
long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t *result,
                unsigned int whence);
long sys_open(const char *filename, int flags, umode_t mode);
long sys_openat(int dfd, const char *filename, int flags, umode_t mode);
long sys_openat2(int dfd, const char *filename, struct open_how *how, size_t usize);
long sys_creat(const char *pathname, umode_t mode);
long sys_close(unsigned int fd);
long sys_vhangup(void);
long sys_pidfd_open(int upid, unsigned int flags);
long sys_pidfd_getfd(int pidfd, int fd, unsigned int flags);
long sys_close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long sys_getdents(unsigned int fd, void *dirent, unsigned int count);
long sys_getdents64(unsigned int fd, void *dirent, unsigned int count);

// Program execution (fs/exec.cpp).
long sys_execve(const char *filename, const char *const *argv, const char *const *envp);
long sys_execveat(int fd, const char *filename, const char *const *argv, const char *const *envp, int flags);
// Pipes, splice, copying between files, polling, fcntl and ioctl.
struct pollfd;
long sys_pipe(int *fildes);
long sys_pipe2(int *fildes, int flags);
long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const struct iovec *uiov, unsigned long nr_segs, unsigned int flags);
long sys_sendfile(int out_fd, int in_fd, long *offset, size_t count);
long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count);
long sys_copy_file_range(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags);
long sys_poll(struct pollfd *ufds, unsigned int nfds, int timeout_msecs);
long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct __kernel_timespec *tsp, const sigset_t *sigmask,
               size_t sigsetsize);
long sys_ppoll_time32(struct pollfd *ufds, unsigned int nfds, struct old_timespec32 *tsp, const sigset_t *sigmask,
                      size_t sigsetsize);
long sys_select(int n, void *inp, void *outp, void *exp, void *tvp);
long sys_pselect6(int n, void *inp, void *outp, void *exp, struct __kernel_timespec *tsp, void *sig);
long sys_pselect6_time32(int n, void *inp, void *outp, void *exp, struct old_timespec32 *tsp, void *sig);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
// Names, status, times and attributes (fs/namei_ops*.cpp, fs/stat.cpp,
// fs/utimes.cpp, fs/open_attr.cpp, fs/d_path.cpp).
struct stat;
struct stat64;
struct statx;
struct old_timeval32;
struct old_utimbuf32;
long sys_mknodat(int dfd, const char *filename, umode_t mode, unsigned int dev);
long sys_mknod(const char *filename, umode_t mode, unsigned int dev);
long sys_mkdirat(int dfd, const char *pathname, umode_t mode);
long sys_mkdir(const char *pathname, umode_t mode);
long sys_rmdir(const char *pathname);
long sys_unlinkat(int dfd, const char *pathname, int flag);
long sys_unlink(const char *pathname);
long sys_symlinkat(const char *oldname, int newdfd, const char *newname);
long sys_symlink(const char *oldname, const char *newname);
long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags);
long sys_link(const char *oldname, const char *newname);
long sys_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname, unsigned int flags);
long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname);
long sys_rename(const char *oldname, const char *newname);
long sys_newstat(const char *filename, struct stat *statbuf);
// File-system statistics (statfs.cpp).
struct statfs_user;
struct statfs64_user;
struct ustat_user;
long sys_statfs(const char *pathname, struct statfs_user *buf);
long sys_fstatfs(unsigned int fd, struct statfs_user *buf);
long sys_statfs64(const char *pathname, size_t sz, struct statfs64_user *buf);
long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64_user *buf);
long sys_statfs64_wrapper(const char *pathname, size_t sz, struct statfs64_user *buf);
long sys_fstatfs64_wrapper(unsigned int fd, size_t sz, struct statfs64_user *buf);
long sys_ustat(unsigned dev, struct ustat_user *ubuf);
long sys_newlstat(const char *filename, struct stat *statbuf);
long sys_newfstat(unsigned int fd, struct stat *statbuf);
long sys_stat64(const char *filename, struct stat64 *statbuf);
long sys_lstat64(const char *filename, struct stat64 *statbuf);
long sys_fstat64(unsigned long fd, struct stat64 *statbuf);
long sys_fstatat64(int dfd, const char *filename, struct stat64 *statbuf, int flag);
long sys_statx(int dfd, const char *filename, unsigned flags, unsigned int mask, struct statx *buffer);
long sys_readlinkat(int dfd, const char *pathname, char *buf, int bufsiz);
long sys_readlink(const char *path, char *buf, int bufsiz);
long sys_utimensat(int dfd, const char *filename, struct __kernel_timespec *utimes, int flags);
long sys_utimensat_time32(unsigned int dfd, const char *filename, struct old_timespec32 *t, int flags);
long sys_futimesat_time32(unsigned int dfd, const char *filename, struct old_timeval32 *t);
long sys_utimes_time32(const char *filename, struct old_timeval32 *t);
long sys_utime32(const char *filename, struct old_utimbuf32 *t);
long sys_truncate(const char *path, long length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_truncate64(const char *path, loff_t length);
long sys_ftruncate64(unsigned int fd, loff_t length);
long sys_fallocate(int fd, int mode, loff_t offset, loff_t len);
long sys_faccessat(int dfd, const char *filename, int mode);
long sys_faccessat2(int dfd, const char *filename, int mode, int flags);
long sys_access(const char *filename, int mode);
long sys_fchmod(unsigned int fd, unsigned int mode);
long sys_fchmodat2(int dfd, const char *filename, unsigned int mode, unsigned int flags);
long sys_fchmodat(int dfd, const char *filename, unsigned int mode);
long sys_chmod(const char *filename, unsigned int mode);
long sys_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag);
long sys_chown(const char *filename, uid_t user, gid_t group);
long sys_lchown(const char *filename, uid_t user, gid_t group);
long sys_fchown(unsigned int fd, uid_t user, gid_t group);
long sys_getcwd(char *buf, unsigned long size);
// Program execution (fs/exec.cpp).

// Start-up and shutdown.
long sys_reboot(int magic1, int magic2, unsigned int cmd, void *arg);
long sys_syslog(int type, char *buf, int len);

// Sync (fs/sync.cpp).
long sys_sync(void);
long sys_syncfs(unsigned int fd);
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);
long sys_sync_file_range2(int fd, unsigned int flags, loff_t offset, loff_t nbytes);

// File handles (fs/fhandle.cpp).
struct file_handle;
long sys_name_to_handle_at(int dfd, const char *name, struct file_handle *handle, int *mnt_id, int flag);
long sys_open_by_handle_at(int mountdirfd, struct file_handle *handle, int flags);

// Extended attributes (xattr.cpp).
long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size, int flags);
long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags);
long sys_getxattr(const char *pathname, const char *name, void *value, size_t size);
long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size);
long sys_fgetxattr(int fd, const char *name, void *value, size_t size);
long sys_listxattr(const char *pathname, char *list, size_t size);
long sys_llistxattr(const char *pathname, char *list, size_t size);
long sys_flistxattr(int fd, char *list, size_t size);
long sys_removexattr(const char *pathname, const char *name);
long sys_lremovexattr(const char *pathname, const char *name);
long sys_fremovexattr(int fd, const char *name);

// Sockets.
struct sockaddr;
struct user_msghdr;
struct mmsghdr;
long sys_socket(int family, int type, int protocol);
long sys_socketpair(int family, int type, int protocol, int *usockvec);
long sys_bind(int fd, struct sockaddr *umyaddr, int addrlen);
long sys_listen(int fd, int backlog);
long sys_accept(int fd, struct sockaddr *upeer_sockaddr, int *upeer_addrlen);
long sys_accept4(int fd, struct sockaddr *upeer_sockaddr, int *upeer_addrlen, int flags);
long sys_connect(int fd, struct sockaddr *uservaddr, int addrlen);
long sys_getsockname(int fd, struct sockaddr *usockaddr, int *usockaddr_len);
long sys_getpeername(int fd, struct sockaddr *usockaddr, int *usockaddr_len);
long sys_send(int fd, void *buff, size_t len, unsigned int flags);
long sys_sendto(int fd, void *buff, size_t len, unsigned int flags, struct sockaddr *addr, int addr_len);
long sys_recv(int fd, void *ubuf, size_t size, unsigned int flags);
long sys_recvfrom(int fd, void *ubuf, size_t size, unsigned int flags, struct sockaddr *addr, int *addr_len);
long sys_shutdown(int fd, int how);
long sys_setsockopt(int fd, int level, int optname, char *optval, int optlen);
long sys_getsockopt(int fd, int level, int optname, char *optval, int *optlen);
long sys_sendmsg(int fd, struct user_msghdr *msg, unsigned int flags);
long sys_recvmsg(int fd, struct user_msghdr *msg, unsigned int flags);
long sys_sendmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags);
long sys_recvmmsg(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags,
                  struct __kernel_timespec *timeout);
long sys_recvmmsg_time32(int fd, struct mmsghdr *mmsg, unsigned int vlen, unsigned int flags,
                         struct old_timespec32 *timeout);
