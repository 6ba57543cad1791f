#pragma once
// The state of one path walk, shared by the walk, its RCU mode, the
// single-name lookups, the permission checks and open.
#include <norix/namei.h>
#include <norix/mnt_idmapping.h>
#include <norix/seqlock_types.h>

#include "mount.h"

// Calls into the mount tree and the descriptor table.
bool path_is_under(const struct path *path1, const struct path *path2);
struct file *fget_raw(unsigned int fd);

// Access ACLs and the device controller, as the permission check asks them.
struct posix_acl;
#define ACL_TYPE_ACCESS 0x8000
struct posix_acl *get_inode_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
static inline bool is_uncached_acl(struct posix_acl *acl) { return (unsigned long)acl & 1; }
int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl, int want);
void posix_acl_release(struct posix_acl *acl);
int devcgroup_check_permission(short type, u32 major, u32 minor, short access);

// Open files, as opening by name uses them.
#ifndef FMODE_OPENED
#define FMODE_OPENED ((fmode_t)0x80000)
#endif
#ifndef FMODE_CREATED
#define FMODE_CREATED ((fmode_t)0x100000)
#endif
struct file *alloc_empty_file(int flags, const struct cred *cred);
struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred);
int vfs_open(const struct path *path, struct file *file);
int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, loff_t start, unsigned int time_attrs,
                struct file *filp);
void fsnotify_create(struct inode *dir, struct dentry *dentry);

// Name changes: what they tell watchers, the leases they break, and
// whether a dentry is a mount point in the caller's namespace.
void fsnotify_mkdir(struct inode *dir, struct dentry *dentry);
void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry);
void fsnotify_link_count(struct inode *inode);
void fsnotify_unlink(struct inode *dir, struct dentry *dentry);
void fsnotify_delete(struct inode *dir, struct inode *inode, struct dentry *dentry);
void fsnotify_modify(struct file *file);
void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name, int isdir,
                   struct inode *target, struct dentry *moved);
#ifndef FL_DELEG
#define FL_DELEG 4
#endif
#define LEASE_BREAK_DELEG FL_DELEG
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
static inline bool is_local_mountpoint(struct dentry *dentry)
{
    return d_mountpoint(dentry) && __is_local_mountpoint(dentry);
}

#define EMBEDDED_LEVELS 2

struct saved {
    struct path link;
    struct delayed_call done;
    const char *name;
    unsigned seq;
};

struct nameidata {
    struct path path;
    struct qstr last;
    struct path root;
    struct inode *inode;
    unsigned int flags, state;
    unsigned seq, next_seq, m_seq, r_seq;
    int last_type;
    unsigned depth;
    int total_link_count;
    struct saved *stack, internal[EMBEDDED_LEVELS];
    struct filename *name;
    struct nameidata *saved;
    unsigned root_seq;
    int dfd;
    vfsuid_t dir_vfsuid;
    umode_t dir_mode;
};

#define ND_ROOT_PRESET 1
#define ND_ROOT_GRABBED 2
#define ND_JUMPED 4

enum { WALK_TRAILING = 1, WALK_MORE = 2, WALK_NOFOLLOW = 4 };

void set_nameidata(struct nameidata *p, int dfd, struct filename *name, const struct path *root);
void restore_nameidata(void);
const char *path_init(struct nameidata *nd, unsigned flags);
int link_path_walk(const char *name, struct nameidata *nd);
const char *walk_component(struct nameidata *nd, int flags);
const char *step_into(struct nameidata *nd, int flags, struct dentry *dentry);
const char *handle_dots(struct nameidata *nd, int type);
struct dentry *lookup_fast(struct nameidata *nd);
struct dentry *__lookup_slow(const struct qstr *name, struct dentry *dir, unsigned int flags);
int complete_walk(struct nameidata *nd);
void terminate_walk(struct nameidata *nd);
int path_lookupat(struct nameidata *nd, unsigned flags, struct path *path);
void put_link(struct nameidata *nd);
int handle_mounts(struct nameidata *nd, struct dentry *dentry, struct path *path);
int traverse_mounts(struct path *path, bool *jumped, int *count, unsigned lookup_flags);
struct dentry *lookup_dcache(const struct qstr *name, struct dentry *dir, unsigned int flags);
int d_revalidate(struct dentry *dentry, unsigned int flags);

// RCU mode and the switch to reference mode.
bool try_to_unlazy(struct nameidata *nd);
bool try_to_unlazy_next(struct nameidata *nd, struct dentry *dentry);
void leave_rcu(struct nameidata *nd);
bool __legitimize_path(struct path *path, unsigned seq, unsigned mseq);
bool legitimize_links(struct nameidata *nd);
bool legitimize_root(struct nameidata *nd);
struct dentry *follow_dotdot_rcu(struct nameidata *nd);
struct dentry *follow_dotdot(struct nameidata *nd);
bool choose_mountpoint_rcu(struct vfsmount *m, const struct path *root, struct path *path, unsigned *seqp);
bool __follow_mount_rcu(struct nameidata *nd, struct path *path);
struct dentry *lookup_fast_rcu(struct nameidata *nd);

static inline struct mnt_idmap *nd_idmap(const struct nameidata *nd) { return mnt_idmap(nd->path.mnt); }

// The task's walk in progress, for nd_jump_link and nested walks.
struct nameidata *current_nameidata(void);
