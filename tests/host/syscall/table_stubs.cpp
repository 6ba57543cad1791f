// Table entries whose handlers live in code this test does not link: the
// table only has to point somewhere. Each is weak so that a test linking
// the real handler gets it. A call added to the table needs its line here.
#include <norix/syscalls.h>
#include <norix/swapfile.h>
#include <norix/sched/attr.h>
#include <norix/ioprio.h>
#include <cstdlib>

#define TABLE_STUB __attribute__((weak))

TABLE_STUB long sys_exit(int) { abort(); }
TABLE_STUB long sys_exit_group(int) { abort(); }
extern "C" TABLE_STUB long sys_sigreturn_wrapper(void) { return 0; }
extern "C" TABLE_STUB long sys_rt_sigreturn_wrapper(void) { return 0; }
TABLE_STUB long sys_set_tid_address(int *) { return 0; }
TABLE_STUB long sys_nice(int) { return 0; }
TABLE_STUB long sys_sched_yield(void) { return 0; }
TABLE_STUB long sys_sched_setscheduler(pid_t, int, struct sched_param *) { return 0; }
TABLE_STUB long sys_sched_setparam(pid_t, struct sched_param *) { return 0; }
TABLE_STUB long sys_sched_setattr(pid_t, struct sched_attr *, unsigned int) { return 0; }
TABLE_STUB long sys_sched_getscheduler(pid_t) { return 0; }
TABLE_STUB long sys_sched_getparam(pid_t, struct sched_param *) { return 0; }
TABLE_STUB long sys_sched_getattr(pid_t, struct sched_attr *, unsigned int, unsigned int) { return 0; }
TABLE_STUB long sys_sched_get_priority_max(int) { return 0; }
TABLE_STUB long sys_sched_get_priority_min(int) { return 0; }
TABLE_STUB long sys_sched_rr_get_interval(pid_t, struct __kernel_timespec *) { return 0; }
TABLE_STUB long sys_sched_rr_get_interval_time32(pid_t, struct old_timespec32 *) { return 0; }
TABLE_STUB long sys_sched_setaffinity(pid_t, unsigned int, unsigned long *) { return 0; }
TABLE_STUB long sys_sched_getaffinity(pid_t, unsigned int, unsigned long *) { return 0; }
TABLE_STUB long sys_brk(unsigned long) { return 0; }
TABLE_STUB long sys_mmap_pgoff(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) { return 0; }
TABLE_STUB long sys_munmap(unsigned long, size_t) { return 0; }
TABLE_STUB long sys_mprotect(unsigned long, size_t, unsigned long) { return 0; }
TABLE_STUB long sys_mremap(unsigned long, unsigned long, unsigned long, unsigned long, unsigned long) { return 0; }
TABLE_STUB long sys_chdir(const char *) { return 0; }
TABLE_STUB long sys_fchdir(unsigned int) { return 0; }
TABLE_STUB long sys_chroot(const char *) { return 0; }
TABLE_STUB long sys_umask(int) { return 0; }
TABLE_STUB long sys_umount(char *, int) { return 0; }
TABLE_STUB long sys_mount(char *, char *, char *, unsigned long, void *) { return 0; }
TABLE_STUB long sys_pivot_root(const char *, const char *) { return 0; }
TABLE_STUB long sys_vhangup(void) { return 0; }
TABLE_STUB long sys_pidfd_open(int, unsigned int) { return 0; }
TABLE_STUB long sys_pidfd_getfd(int, int, unsigned int) { return 0; }
TABLE_STUB long sys_read(unsigned int, char *, size_t) { return 0; }
TABLE_STUB long sys_write(unsigned int, const char *, size_t) { return 0; }
TABLE_STUB long sys_readv(unsigned long, const struct iovec *, unsigned long) { return 0; }
TABLE_STUB long sys_writev(unsigned long, const struct iovec *, unsigned long) { return 0; }
TABLE_STUB long sys_preadv(unsigned long, const struct iovec *, unsigned long, unsigned long, unsigned long) { return 0; }
TABLE_STUB long sys_pwritev(unsigned long, const struct iovec *, unsigned long, unsigned long, unsigned long) { return 0; }
TABLE_STUB long sys_preadv2(unsigned long, const struct iovec *, unsigned long, unsigned long, unsigned long, int) { return 0; }
TABLE_STUB long sys_pwritev2(unsigned long, const struct iovec *, unsigned long, unsigned long, unsigned long, int) { return 0; }
TABLE_STUB long sys_pread64(unsigned int, char *, size_t, loff_t) { return 0; }
TABLE_STUB long sys_pwrite64(unsigned int, const char *, size_t, loff_t) { return 0; }
TABLE_STUB long sys_lseek(unsigned int, long, unsigned int) { return 0; }
TABLE_STUB long sys_llseek(unsigned int, unsigned long, unsigned long, loff_t *, unsigned int) { return 0; }
TABLE_STUB long sys_open(const char *, int, umode_t) { return 0; }
TABLE_STUB long sys_openat(int, const char *, int, umode_t) { return 0; }
TABLE_STUB long sys_openat2(int, const char *, struct open_how *, size_t) { return 0; }
TABLE_STUB long sys_creat(const char *, umode_t) { return 0; }
TABLE_STUB long sys_close(unsigned int) { return 0; }
TABLE_STUB long sys_close_range(unsigned int, unsigned int, unsigned int) { return 0; }
TABLE_STUB long sys_dup(unsigned int) { return 0; }
TABLE_STUB long sys_dup2(unsigned int, unsigned int) { return 0; }
TABLE_STUB long sys_dup3(unsigned int, unsigned int, int) { return 0; }
TABLE_STUB long sys_getdents(unsigned int, void *, unsigned int) { return 0; }
TABLE_STUB long sys_getdents64(unsigned int, void *, unsigned int) { return 0; }
TABLE_STUB long sys_memfd_create(const char *, unsigned int) { return 0; }
TABLE_STUB long sys_execve(const char *, const char *const *, const char *const *) { return 0; }
TABLE_STUB long sys_execveat(int, const char *, const char *const *, const char *const *, int) { return 0; }
TABLE_STUB long sys_pipe(int *) { return 0; }
TABLE_STUB long sys_pipe2(int *, int) { return 0; }
TABLE_STUB long sys_splice(int, loff_t *, int, loff_t *, size_t, unsigned int) { return 0; }
TABLE_STUB long sys_tee(int, int, size_t, unsigned int) { return 0; }
TABLE_STUB long sys_vmsplice(int, const struct iovec *, unsigned long, unsigned int) { return 0; }
TABLE_STUB long sys_sendfile(int, int, long *, size_t) { return 0; }
TABLE_STUB long sys_sendfile64(int, int, loff_t *, size_t) { return 0; }
TABLE_STUB long sys_copy_file_range(int, loff_t *, int, loff_t *, size_t, unsigned int) { return 0; }
TABLE_STUB long sys_poll(struct pollfd *, unsigned int, int) { return 0; }
TABLE_STUB long sys_ppoll(struct pollfd *, unsigned int, struct __kernel_timespec *, const sigset_t *, size_t) { return 0; }
TABLE_STUB long sys_ppoll_time32(struct pollfd *, unsigned int, struct old_timespec32 *, const sigset_t *, size_t) { return 0; }
TABLE_STUB long sys_select(int, void *, void *, void *, void *) { return 0; }
TABLE_STUB long sys_pselect6(int, void *, void *, void *, struct __kernel_timespec *, void *) { return 0; }
TABLE_STUB long sys_pselect6_time32(int, void *, void *, void *, struct old_timespec32 *, void *) { return 0; }
TABLE_STUB long sys_fcntl(unsigned int, unsigned int, unsigned long) { return 0; }
TABLE_STUB long sys_fcntl64(unsigned int, unsigned int, unsigned long) { return 0; }
TABLE_STUB long sys_ioctl(unsigned int, unsigned int, unsigned long) { return 0; }
TABLE_STUB long sys_mknodat(int, const char *, umode_t, unsigned int) { return 0; }
TABLE_STUB long sys_mknod(const char *, umode_t, unsigned int) { return 0; }
TABLE_STUB long sys_mkdirat(int, const char *, umode_t) { return 0; }
TABLE_STUB long sys_mkdir(const char *, umode_t) { return 0; }
TABLE_STUB long sys_rmdir(const char *) { return 0; }
TABLE_STUB long sys_unlinkat(int, const char *, int) { return 0; }
TABLE_STUB long sys_unlink(const char *) { return 0; }
TABLE_STUB long sys_symlinkat(const char *, int, const char *) { return 0; }
TABLE_STUB long sys_symlink(const char *, const char *) { return 0; }
TABLE_STUB long sys_linkat(int, const char *, int, const char *, int) { return 0; }
TABLE_STUB long sys_link(const char *, const char *) { return 0; }
TABLE_STUB long sys_newstat(const char *, struct stat *) { return 0; }
TABLE_STUB long sys_newlstat(const char *, struct stat *) { return 0; }
TABLE_STUB long sys_newfstat(unsigned int, struct stat *) { return 0; }
TABLE_STUB long sys_stat64(const char *, struct stat64 *) { return 0; }
TABLE_STUB long sys_lstat64(const char *, struct stat64 *) { return 0; }
TABLE_STUB long sys_fstat64(unsigned long, struct stat64 *) { return 0; }
TABLE_STUB long sys_fstatat64(int, const char *, struct stat64 *, int) { return 0; }
TABLE_STUB long sys_name_to_handle_at(int, const char *, struct file_handle *, int *, int) { return 0; }
TABLE_STUB long sys_open_by_handle_at(int, struct file_handle *, int) { return 0; }
TABLE_STUB long sys_statx(int, const char *, unsigned, unsigned int, struct statx *) { return 0; }
TABLE_STUB long sys_readlinkat(int, const char *, char *, int) { return 0; }
TABLE_STUB long sys_readlink(const char *, char *, int) { return 0; }
TABLE_STUB long sys_utimensat(int, const char *, struct __kernel_timespec *, int) { return 0; }
TABLE_STUB long sys_utimensat_time32(unsigned int, const char *, struct old_timespec32 *, int) { return 0; }
TABLE_STUB long sys_futimesat_time32(unsigned int, const char *, struct old_timeval32 *) { return 0; }
TABLE_STUB long sys_utimes_time32(const char *, struct old_timeval32 *) { return 0; }
TABLE_STUB long sys_utime32(const char *, struct old_utimbuf32 *) { return 0; }
TABLE_STUB long sys_truncate(const char *, long) { return 0; }
TABLE_STUB long sys_ftruncate(unsigned int, unsigned long) { return 0; }
TABLE_STUB long sys_truncate64(const char *, loff_t) { return 0; }
TABLE_STUB long sys_ftruncate64(unsigned int, loff_t) { return 0; }
TABLE_STUB long sys_fallocate(int, int, loff_t, loff_t) { return 0; }
TABLE_STUB long sys_faccessat(int, const char *, int) { return 0; }
TABLE_STUB long sys_faccessat2(int, const char *, int, int) { return 0; }
TABLE_STUB long sys_access(const char *, int) { return 0; }
TABLE_STUB long sys_fchmod(unsigned int, unsigned int) { return 0; }
TABLE_STUB long sys_fchmodat2(int, const char *, unsigned int, unsigned int) { return 0; }
TABLE_STUB long sys_fchmodat(int, const char *, unsigned int) { return 0; }
TABLE_STUB long sys_chmod(const char *, unsigned int) { return 0; }
TABLE_STUB long sys_fchownat(int, const char *, uid_t, gid_t, int) { return 0; }
TABLE_STUB long sys_chown(const char *, uid_t, gid_t) { return 0; }
TABLE_STUB long sys_lchown(const char *, uid_t, gid_t) { return 0; }
TABLE_STUB long sys_fchown(unsigned int, uid_t, gid_t) { return 0; }
TABLE_STUB long sys_renameat2(int, const char *, int, const char *, unsigned int) { return 0; }
TABLE_STUB long sys_renameat(int, const char *, int, const char *) { return 0; }
TABLE_STUB long sys_rename(const char *, const char *) { return 0; }
TABLE_STUB long sys_getcwd(char *, unsigned long) { return 0; }
TABLE_STUB long sys_madvise(unsigned long, size_t, int) { return 0; }
TABLE_STUB long sys_mlock(unsigned long, size_t) { return 0; }
TABLE_STUB long sys_mlock2(unsigned long, size_t, int) { return 0; }
TABLE_STUB long sys_munlock(unsigned long, size_t) { return 0; }
TABLE_STUB long sys_mlockall(int) { return 0; }
TABLE_STUB long sys_munlockall(void) { return 0; }
TABLE_STUB long sys_unshare(unsigned long) { return 0; }
TABLE_STUB long sys_setns(int, int) { return 0; }
TABLE_STUB long sys_swapon(const char *, int) { return 0; }
TABLE_STUB long sys_swapoff(const char *) { return 0; }
TABLE_STUB long sys_reboot(int, int, unsigned int, void *) { return 0; }
TABLE_STUB long sys_syslog(int, char *, int) { return 0; }
TABLE_STUB long sys_ioprio_set(int, int, int) { return 0; }
TABLE_STUB long sys_ioprio_get(int, int) { return 0; }
TABLE_STUB long sys_statfs(const char *, struct statfs_user *) { return 0; }
TABLE_STUB long sys_fstatfs(unsigned int, struct statfs_user *) { return 0; }
TABLE_STUB long sys_statfs64_wrapper(const char *, size_t, struct statfs64_user *) { return 0; }
TABLE_STUB long sys_fstatfs64_wrapper(unsigned int, size_t, struct statfs64_user *) { return 0; }
TABLE_STUB long sys_ustat(unsigned, struct ustat_user *) { return 0; }
TABLE_STUB long sys_sync(void) { return 0; }
TABLE_STUB long sys_syncfs(unsigned int) { return 0; }
TABLE_STUB long sys_fsync(unsigned int) { return 0; }
TABLE_STUB long sys_fdatasync(unsigned int) { return 0; }
TABLE_STUB long sys_sync_file_range2(int, unsigned int, loff_t, loff_t) { return 0; }
TABLE_STUB long sys_setxattr(const char *, const char *, const void *, size_t, int) { return 0; }
TABLE_STUB long sys_lsetxattr(const char *, const char *, const void *, size_t, int) { return 0; }
TABLE_STUB long sys_fsetxattr(int, const char *, const void *, size_t, int) { return 0; }
TABLE_STUB long sys_getxattr(const char *, const char *, void *, size_t) { return 0; }
TABLE_STUB long sys_lgetxattr(const char *, const char *, void *, size_t) { return 0; }
TABLE_STUB long sys_fgetxattr(int, const char *, void *, size_t) { return 0; }
TABLE_STUB long sys_listxattr(const char *, char *, size_t) { return 0; }
TABLE_STUB long sys_llistxattr(const char *, char *, size_t) { return 0; }
TABLE_STUB long sys_flistxattr(int, char *, size_t) { return 0; }
TABLE_STUB long sys_removexattr(const char *, const char *) { return 0; }
TABLE_STUB long sys_lremovexattr(const char *, const char *) { return 0; }
TABLE_STUB long sys_fremovexattr(int, const char *) { return 0; }
TABLE_STUB long sys_socket(int, int, int) { return 0; }
TABLE_STUB long sys_socketpair(int, int, int, int *) { return 0; }
TABLE_STUB long sys_bind(int, struct sockaddr *, int) { return 0; }
TABLE_STUB long sys_listen(int, int) { return 0; }
TABLE_STUB long sys_accept(int, struct sockaddr *, int *) { return 0; }
TABLE_STUB long sys_accept4(int, struct sockaddr *, int *, int) { return 0; }
TABLE_STUB long sys_connect(int, struct sockaddr *, int) { return 0; }
TABLE_STUB long sys_getsockname(int, struct sockaddr *, int *) { return 0; }
TABLE_STUB long sys_getpeername(int, struct sockaddr *, int *) { return 0; }
TABLE_STUB long sys_send(int, void *, size_t, unsigned int) { return 0; }
TABLE_STUB long sys_sendto(int, void *, size_t, unsigned int, struct sockaddr *, int) { return 0; }
TABLE_STUB long sys_recv(int, void *, size_t, unsigned int) { return 0; }
TABLE_STUB long sys_recvfrom(int, void *, size_t, unsigned int, struct sockaddr *, int *) { return 0; }
TABLE_STUB long sys_shutdown(int, int) { return 0; }
TABLE_STUB long sys_setsockopt(int, int, int, char *, int) { return 0; }
TABLE_STUB long sys_getsockopt(int, int, int, char *, int *) { return 0; }
TABLE_STUB long sys_sendmsg(int, struct user_msghdr *, unsigned int) { return 0; }
TABLE_STUB long sys_recvmsg(int, struct user_msghdr *, unsigned int) { return 0; }
TABLE_STUB long sys_sendmmsg(int, struct mmsghdr *, unsigned int, unsigned int) { return 0; }
TABLE_STUB long sys_recvmmsg(int, struct mmsghdr *, unsigned int, unsigned int, struct __kernel_timespec *) { return 0; }
TABLE_STUB long sys_recvmmsg_time32(int, struct mmsghdr *, unsigned int, unsigned int, struct old_timespec32 *) { return 0; }
