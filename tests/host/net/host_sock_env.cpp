// What the socket object needs of the rest of the kernel in these tests:
// one namespace, the net.core settings at their defaults, every capability
// held, no files, PIDs, devices or timers, and user copies that are plain
// memory copies.
#include <net/sock.h>
#include <norix/net_namespace.h>
#include <norix/user_namespace.h>
#include <norix/pid.h>
#include <norix/file.h>
#include <norix/cred.h>
#include <norix/timer.h>
#include <norix/time64.h>
#include <norix/timekeeping.h>
#include <cstring>

struct net init_net;
u32 sysctl_wmem_max = 180224;
u32 sysctl_rmem_max = 180224;
u32 sysctl_wmem_default = 180224;
u32 sysctl_rmem_default = 180224;
unsigned int sysctl_net_busy_read;

void __put_net(struct net *net) {}
void sock_inuse_add(const struct net *net, int val) {}
int sock_wake_async(struct socket_wq *wq, int how, int band) { return -1; }

bool ns_capable(struct user_namespace *ns, int cap) { return true; }
bool cred_ns_capable(const struct cred *cred, struct user_namespace *ns, int cap) { return true; }
kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { return KUIDT_INIT(uid); }
kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { return KGIDT_INIT(gid); }
u32 from_kuid_munged(struct user_namespace *ns, kuid_t uid) { return uid.val; }
u32 from_kgid_munged(struct user_namespace *ns, kgid_t gid) { return gid.val; }

struct pid *find_get_pid(int nr) { return nullptr; }
void put_pid(struct pid *pid) {}
pid_t pid_vnr(struct pid *pid) { return 0; }
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns) { return 1; }
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk) { return nullptr; }
int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret) { return -ESRCH; }

struct file *fget_raw(unsigned int fd) { return nullptr; }
void fput(struct file *file) {}
void fd_install(unsigned int fd, struct file *file) {}
void put_unused_fd(unsigned int fd) {}
int __receive_fd(struct file *file, int *ufd, unsigned int o_flags) { return -EMFILE; }
int send_sigurg(struct fown_struct *fown) { return 0; }
void free_uid(struct user_struct *up) {}

struct net_device *dev_get_by_name_rcu(struct net *net, const char *name) { return nullptr; }
int netdev_get_name(struct net *net, char *name, int ifindex) { return -ENODEV; }

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
                    const char *name, struct lock_class_key *key)
{
    timer->function = func;
}
int timer_delete(struct timer_list *timer) { return 0; }
ktime_t ktime_get_with_offset(enum tk_offsets offs) { return 0; }
struct timespec64 ns_to_timespec64(s64 nsec) { return {nsec / 1000000000, nsec % 1000000000}; }

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}
unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}
pid_t task_pid_nr(struct task_struct *tsk) { return 1; }
