#pragma once
// Path names and the path walk: copying a name into the kernel, resolving
// it to a (mount, dentry) pair, looking up single names, and the permission
// checks the walk and the name-changing calls make.
#include <norix/dcache.h>
#include <norix/fs.h>
#include <norix/mount.h>
#include <norix/errno.h>
#include <norix/fcntl.h>

struct mnt_idmap;
struct audit_names;
struct nameidata;

// A path name copied into the kernel. Names up to EMBEDDED_NAME_MAX bytes
// (with the NUL) live in iname; longer ones in a whole names_cache object
// of their own, with this header allocated apart.
struct filename {
    const char *name;
    const char *uptr;
    atomic_t refcnt;
    struct audit_names *aname;
    const char iname[];
};
static_assert(__builtin_offsetof(struct filename, iname) == 16 || sizeof(void *) != 4,
              "the in-line name starts 16 bytes in");
#define EMBEDDED_NAME_MAX (PATH_MAX - __builtin_offsetof(struct filename, iname))

struct filename *getname_flags(const char *filename, int flags, int *empty);
struct filename *getname(const char *filename);
struct filename *getname_uflags(const char *filename, int uflags);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);

// Lookup flags.
#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_AUTOMOUNT 0x0004
#define LOOKUP_PARENT 0x0010
#define LOOKUP_REVAL 0x0020
#define LOOKUP_RCU 0x0040
#define LOOKUP_MOUNTPOINT 0x0080
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_EXCL 0x0400
#define LOOKUP_RENAME_TARGET 0x0800
#define LOOKUP_EMPTY 0x4000
#define LOOKUP_DOWN 0x8000
#define LOOKUP_NO_SYMLINKS 0x010000
#define LOOKUP_NO_MAGICLINKS 0x020000
#define LOOKUP_NO_XDEV 0x040000
#define LOOKUP_BENEATH 0x080000
#define LOOKUP_IN_ROOT 0x100000
#define LOOKUP_CACHED 0x200000
#define LOOKUP_IS_SCOPED (LOOKUP_BENEATH | LOOKUP_IN_ROOT)

// Type of the last component.
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT };

#define MAXSYMLINKS 40

// Permission requests.
#define MAY_EXEC 0x00000001
#define MAY_WRITE 0x00000002
#define MAY_READ 0x00000004
#define MAY_APPEND 0x00000008
#define MAY_ACCESS 0x00000010
#define MAY_OPEN 0x00000020
#define MAY_CHDIR 0x00000040
#define MAY_NOT_BLOCK 0x00000080

// i_opflags: the inode has no permission operation.
#define IOP_FASTPERM 0x0001

// Returned by a file system's open when the dentry it was given went stale;
// the open is retried, never reported.
#define EOPENSTALE 518

// Set on a temporary file's dentry-less inode when it may be linked later
// (in i_state; defined with the other states in fs.h).

// A delayed call: run to release a symlink body once the walk is done with it.
struct delayed_call {
    void (*fn)(void *);
    void *arg;
};
#define DEFINE_DELAYED_CALL(name) struct delayed_call name = { nullptr, nullptr }
static inline void set_delayed_call(struct delayed_call *call, void (*fn)(void *), void *arg)
{
    call->fn = fn;
    call->arg = arg;
}
static inline void do_delayed_call(struct delayed_call *call)
{
    if (call->fn)
        call->fn(call->arg);
}
static inline void clear_delayed_call(struct delayed_call *call) { call->fn = nullptr; }

void path_get(const struct path *path);
void path_put(const struct path *path);
static inline bool path_equal(const struct path *a, const struct path *b)
{
    return a->mnt == b->mnt && a->dentry == b->dentry;
}

// The walk.
int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path, struct path *root);
int kern_path(const char *name, unsigned flags, struct path *path);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned flags,
                    struct path *path);
int user_path_at_empty(int dfd, const char *name, unsigned flags, struct path *path, int *empty);
static inline int user_path_at(int dfd, const char *name, unsigned flags, struct path *path)
{
    return user_path_at_empty(dfd, name, flags, path, nullptr);
}
int __filename_parentat(int dfd, struct filename *name, unsigned flags, struct path *parent, struct qstr *last,
                        int *type, const struct path *root);
int vfs_path_parent_lookup(struct filename *name, unsigned flags, struct path *parent, struct qstr *last,
                           int *type, const struct path *root);
struct dentry *kern_path_locked(const char *name, struct path *path);
int nd_jump_link(const struct path *path);

// Single-name lookups and mount stepping.
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len);
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_unlocked(struct mnt_idmap *idmap, const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_positive_unlocked(struct mnt_idmap *idmap, const char *name, struct dentry *base,
                                            int len);
struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base, unsigned int flags);
int follow_up(struct path *path);
int follow_down_one(struct path *path);
int follow_down(struct path *path, unsigned int flags);
int path_pts(struct path *path);

// Permission checks.
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;
int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int path_permission(const struct path *path, int mask);
int may_open(struct mnt_idmap *idmap, const struct path *path, int acc_mode, int flag);
bool may_open_dev(const struct path *path);
bool __check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode);
static inline bool check_sticky(struct mnt_idmap *idmap, struct inode *dir, struct inode *inode)
{
    if (!(dir->i_mode & S_ISVTX))
        return false;
    return __check_sticky(idmap, dir, inode);
}
int may_delete(struct mnt_idmap *idmap, struct inode *dir, struct dentry *victim, bool isdir);
int may_linkat(struct mnt_idmap *idmap, const struct path *link);
int may_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *child);
int may_o_create(struct mnt_idmap *idmap, const struct path *dir, struct dentry *dentry, umode_t mode);
int may_follow_link(struct nameidata *nd, const struct inode *inode);
int may_create_in_sticky(struct mnt_idmap *idmap, struct nameidata *nd, struct inode *inode);
int sysctl_protected_write(int *var, int value, int max);

// Opening by name.
struct open_flags {
    int open_flag;
    umode_t mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(const struct path *root, const char *name, const struct open_flags *op);
int vfs_tmpfile(struct mnt_idmap *idmap, const struct path *parentpath, struct file *file, umode_t mode);
struct file *kernel_tmpfile_open(struct mnt_idmap *idmap, const struct path *parentpath, umode_t mode,
                                 int open_flag, const struct cred *cred);
int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
int vfs_mkobj(struct dentry *dentry, umode_t mode, int (*f)(struct dentry *, umode_t, void *), void *arg);
umode_t vfs_prepare_mode(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode, umode_t mask_perms,
                         umode_t type);
static inline int open_to_namei_flags(int flag)
{
    if ((flag & O_ACCMODE) == 3)
        flag--;
    return flag;
}

// Creating and removing names (namei_ops.cpp). filename_create leaves the
// parent locked with write access on its mount; done_path_create undoes it.
struct dentry *filename_create(int dfd, struct filename *name, struct path *path, unsigned int lookup_flags);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags);
struct dentry *user_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *oldname);
int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir, struct dentry *new_dentry,
             struct inode **delegated_inode);
int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry);
// The system-call cores: each consumes the names it is given.
int do_mknodat(int dfd, struct filename *name, umode_t mode, unsigned int dev);
int do_mkdirat(int dfd, struct filename *name, umode_t mode);
int do_rmdir(int dfd, struct filename *name);
int do_unlinkat(int dfd, struct filename *name);
int do_symlinkat(struct filename *from, int newdfd, struct filename *to);
int do_linkat(int olddfd, struct filename *old, int newdfd, struct filename *new_name, int flags);
// Waits for a delegation a name change ran into, dropping the inode
// reference; 0 when the change may be retried.
int break_deleg_wait(struct inode **delegated_inode);
// Symbolic-link bodies and readlink.
int vfs_readlink(struct dentry *dentry, char *buffer, int buflen);
int readlink_copy(char *buffer, int buflen, const char *link);
const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done);
int page_readlink(struct dentry *dentry, char *buffer, int buflen);
void page_put_link(void *arg);
// A character device with this number is a whiteout.
#define WHITEOUT_DEV 0
// Inode flag: a directory the kernel itself uses, never removable.
#define S_KERNEL_FILE 0x20000u
// i_opflags: readlink reads the body through get_link.
#define IOP_DEFAULT_READLINK 0x10

// Rename (namei_rename.cpp).
struct renamedata {
    struct mnt_idmap *old_mnt_idmap;
    struct inode *old_dir;
    struct dentry *old_dentry;
    struct mnt_idmap *new_mnt_idmap;
    struct inode *new_dir;
    struct dentry *new_dentry;
    struct inode **delegated_inode;
    unsigned int flags;
};
#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE (1 << 1)
#define RENAME_WHITEOUT (1 << 2)
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
struct dentry *lock_rename_child(struct dentry *c1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);
int vfs_rename(struct renamedata *rd);
int do_renameat2(int olddfd, struct filename *from, int newdfd, struct filename *to, unsigned int flags);
