#pragma once
// Capabilities: 41 privileges, held per task in the capability sets of its
// credentials and always relative to the user namespace of those.
#include <norix/types.h>

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_BROADCAST 11
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_PACCT 20
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27
#define CAP_LEASE 28
#define CAP_AUDIT_WRITE 29
#define CAP_AUDIT_CONTROL 30
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_MAC_ADMIN 33
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_BLOCK_SUSPEND 36
#define CAP_AUDIT_READ 37
#define CAP_PERFMON 38
#define CAP_BPF 39
#define CAP_CHECKPOINT_RESTORE 40
#define CAP_LAST_CAP CAP_CHECKPOINT_RESTORE
#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)

typedef struct {
    u64 val;
} kernel_cap_t;

#define CAP_VALID_MASK ((1ULL << (CAP_LAST_CAP + 1)) - 1)
#define CAP_FULL_SET ((kernel_cap_t){ CAP_VALID_MASK })
#define CAP_EMPTY_SET ((kernel_cap_t){ 0 })
// Capabilities that follow the file-system user id.
#define CAP_FS_MASK                                                                                              \
    ((1ULL << CAP_CHOWN) | (1ULL << CAP_MKNOD) | (1ULL << CAP_DAC_OVERRIDE) | (1ULL << CAP_DAC_READ_SEARCH) |    \
     (1ULL << CAP_FOWNER) | (1ULL << CAP_FSETID) | (1ULL << CAP_MAC_OVERRIDE) | (1ULL << CAP_IMMUTABLE))
#define CAP_FS_SET ((kernel_cap_t){ CAP_FS_MASK })

static inline bool cap_raised(kernel_cap_t c, int flag) { return c.val & (1ULL << flag); }
static inline void cap_raise(kernel_cap_t &c, int flag) { c.val |= 1ULL << flag; }
static inline void cap_lower(kernel_cap_t &c, int flag) { c.val &= ~(1ULL << flag); }
static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) { return { a.val | b.val }; }
static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) { return { a.val & b.val }; }
static inline kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop) { return { a.val & ~drop.val }; }
static inline bool cap_isclear(kernel_cap_t c) { return !c.val; }
static inline bool cap_isidentical(kernel_cap_t a, kernel_cap_t b) { return a.val == b.val; }
// Every capability of a is in set.
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set) { return !(a.val & ~set.val); }
static inline kernel_cap_t cap_drop_fs_set(kernel_cap_t a) { return cap_drop(a, CAP_FS_SET); }
static inline kernel_cap_t cap_raise_fs_set(kernel_cap_t a, kernel_cap_t permitted)
{
    return cap_combine(a, cap_intersect(permitted, CAP_FS_SET));
}

// User ABI of capget and capset.
#define CAPABILITY_VERSION_1 0x19980330
#define CAPABILITY_U32S_1 1
#define CAPABILITY_VERSION_2 0x20071026
#define CAPABILITY_U32S_2 2
#define CAPABILITY_VERSION_3 0x20080522
#define CAPABILITY_U32S_3 2

struct __user_cap_header_struct {
    u32 version;
    int pid;
};

struct __user_cap_data_struct {
    u32 effective;
    u32 permitted;
    u32 inheritable;
};

// Secure bits of a cred.
#define SECURE_NOROOT 0
#define SECURE_NOROOT_LOCKED 1
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_NO_SETUID_FIXUP_LOCKED 3
#define SECURE_KEEP_CAPS 4
#define SECURE_KEEP_CAPS_LOCKED 5
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECURE_NO_CAP_AMBIENT_RAISE_LOCKED 7
#define issecure_mask(X) (1u << (X))
#define SECURE_ALL_BITS 0x55u
#define SECURE_ALL_LOCKS (SECURE_ALL_BITS << 1)

// Options of the set-id fix-ups.
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

// Options of cap_capable (no auditing in this build).
#define CAP_OPT_NONE 0x0
#define CAP_OPT_NOAUDIT 0x2
#define CAP_OPT_INSETID 0x4

// The task has used privilege.
#define PF_SUPERPRIV 0x00000100

struct task_struct;
struct user_namespace;
struct cred;

extern int file_caps_enabled;
extern unsigned long dac_mmap_min_addr;

bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool ns_capable_setid(struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
bool cred_ns_capable(const struct cred *cred, struct user_namespace *ns, int cap);

// The default policy.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int opts);
int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted);
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
int cap_ptrace_traceme(struct task_struct *parent);
int cap_safe_nice(struct task_struct *p);
int cap_task_setnice(struct task_struct *p, int nice);
int cap_task_setioprio(struct task_struct *p, int ioprio);
int cap_task_setscheduler(struct task_struct *p);
int cap_settime(void);
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
int cap_mmap_addr(unsigned long addr);

long sys_capget(struct __user_cap_header_struct *header, struct __user_cap_data_struct *dataptr);
long sys_capset(struct __user_cap_header_struct *header, const struct __user_cap_data_struct *data);
