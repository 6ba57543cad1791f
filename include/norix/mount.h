#pragma once
// Mounts as the rest of the kernel sees them.
#include <norix/types.h>

struct dentry;
struct super_block;
struct mnt_idmap;
struct file_system_type;
struct fs_context;
struct path;
struct file;
struct list_head;

#define MNT_NOSUID 0x1
#define MNT_NODEV 0x2
#define MNT_NOEXEC 0x4
#define MNT_NOATIME 0x8
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_NOSYMFOLLOW 0x80
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_INTERNAL 0x4000
#define MNT_LOCK_ATIME 0x40000
#define MNT_LOCK_NOEXEC 0x80000
#define MNT_LOCK_NOSUID 0x100000
#define MNT_LOCK_NODEV 0x200000
#define MNT_LOCK_READONLY 0x400000
#define MNT_LOCKED 0x800000
#define MNT_DOOMED 0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED 0x4000000
#define MNT_UMOUNT 0x8000000
#define MNT_CURSOR 0x10000000

// Flags a new mount never inherits from its request.
#define MNT_INTERNAL_FLAGS \
    (MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED | MNT_CURSOR)
#define MNT_ATIME_MASK (MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)

// Flags of the mount call.
#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_SYNCHRONOUS 0x10
#define MS_REMOUNT 0x20
#define MS_MANDLOCK 0x40
#define MS_DIRSYNC 0x80
#define MS_NOSYMFOLLOW 0x100
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_POSIXACL 0x10000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MS_RELATIME 0x200000
#define MS_I_VERSION 0x800000
#define MS_STRICTATIME 0x1000000
#define MS_LAZYTIME 0x2000000
#define MS_NOUSER 0x80000000ul
// The historical magic in the top half of the flags.
#define MS_MGC_VAL 0xC0ED0000ul
#define MS_MGC_MSK 0xffff0000ul
// Superblock flags a mount request passes on, and those a remount changes.
#define MS_SB_FLAGS_MASK 0x28180d1ul
#define MS_RMT_MASK 0x2800051ul
// The mount flags a caller sets; a change keeps every other bit.
#define MNT_USER_SETTABLE_MASK 0xff

// Flags of the unmount call.
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4
#define UMOUNT_NOFOLLOW 0x8

struct vfsmount {
    struct dentry *mnt_root;   // one dentry reference
    struct super_block *mnt_sb; // one active superblock reference
    int mnt_flags;
    struct mnt_idmap *mnt_idmap;
};

struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
void mnt_make_shortterm(struct vfsmount *mnt);

struct vfsmount *vfs_create_mount(struct fs_context *fc);
struct vfsmount *fc_mount(struct fs_context *fc);
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data);
struct vfsmount *vfs_submount(const struct dentry *mountpoint, struct file_system_type *type, const char *name,
                              void *data);
struct vfsmount *kern_mount(struct file_system_type *type);
struct vfsmount *clone_private_mount(const struct path *path);
void kern_unmount(struct vfsmount *mnt);
void kern_unmount_array(struct vfsmount *mnt[], unsigned int num);
struct vfsmount *mnt_clone_internal(const struct path *path);

// Write access: a writer is counted on the mount while it modifies.
bool __mnt_is_readonly(struct vfsmount *mnt);
int __mnt_want_write(struct vfsmount *mnt);
int mnt_want_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
int __mnt_want_write_file(struct file *file);
int mnt_want_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);

bool path_is_mountpoint(const struct path *path);
int may_umount_tree(struct vfsmount *mnt);
int may_umount(struct vfsmount *mnt);
int path_umount(struct path *path, int flags);
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
int finish_automount(struct vfsmount *m, const struct path *path);

void mnt_init(void);

// Detach every mount on the dentry (it is going away).
void __detach_mounts(struct dentry *dentry);
void detach_mounts(struct dentry *dentry);

// The mounts, mountinfo and mountstats files of a process directory.
struct file_operations;
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;

// The mount call on a looked-up place, and with a user directory name.
int path_mount(const char *dev_name, struct path *path, const char *type_page, unsigned long flags, void *data_page);
long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
              void *data_page);

// The dentry of name inside mnt, which the call consumes: the caller gets
// the superblock active with s_umount held for writing.
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name);
struct vfsmount *collect_mounts(const struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root);
