#pragma once
// Kernel-global user, group and project ids: distinct types so that an id
// seen by user space (relative to a user namespace) is never mixed up with
// a kernel id. -1 is never a valid id: it stands for "no mapping".
#include <norix/types.h>

typedef struct {
    u32 val;
} kuid_t;
typedef struct {
    u32 val;
} kgid_t;
typedef struct {
    u32 val;
} kprojid_t;

#define KUIDT_INIT(value) (kuid_t){ (u32)(value) }
#define KGIDT_INIT(value) (kgid_t){ (u32)(value) }
#define GLOBAL_ROOT_UID KUIDT_INIT(0)
#define GLOBAL_ROOT_GID KGIDT_INIT(0)
#define INVALID_UID KUIDT_INIT(-1)
#define INVALID_GID KGIDT_INIT(-1)

static inline u32 __kuid_val(kuid_t uid) { return uid.val; }
static inline u32 __kgid_val(kgid_t gid) { return gid.val; }
static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static inline bool uid_gt(kuid_t a, kuid_t b) { return a.val > b.val; }
static inline bool uid_lt(kuid_t a, kuid_t b) { return a.val < b.val; }
static inline bool gid_gt(kgid_t a, kgid_t b) { return a.val > b.val; }
static inline bool gid_lt(kgid_t a, kgid_t b) { return a.val < b.val; }
static inline bool uid_valid(kuid_t uid) { return !uid_eq(uid, INVALID_UID); }
static inline bool gid_valid(kgid_t gid) { return !gid_eq(gid, INVALID_GID); }

// Reported for ids that have no mapping in the reader's namespace.
extern int overflowuid;
extern int overflowgid;
// The same for file systems (fs.overflowuid, fs.overflowgid).
extern int fs_overflowuid;
extern int fs_overflowgid;
#define DEFAULT_OVERFLOWUID 65534
#define DEFAULT_OVERFLOWGID 65534
