// What the name-changing operations, status and path names call outside
// the walk's model, reduced to the model tree: its mounts are in no
// namespace unless a test gives them one.
#include "names_fixture.h"
#include <norix/user_namespace.h>

int names_renames;
struct inode_operations names_dir_iops = [] {
    struct inode_operations ops = model_dir_iops;
    ops.rename = [](struct mnt_idmap *, struct inode *, struct dentry *, struct inode *, struct dentry *,
                    unsigned int) -> int {
        names_renames++;
        return 0;
    };
    return ops;
}();

// Every mount point of the model table is in the caller's namespace.
bool __is_local_mountpoint(struct dentry *dentry) { return d_mountpoint(dentry); }
int overflowuid = 65534;
int overflowgid = 65534;
u32 from_kuid_munged(struct user_namespace *ns, kuid_t uid) { return __kuid_val(uid); }
u32 from_kgid_munged(struct user_namespace *ns, kgid_t gid) { return __kgid_val(gid); }

// No link bodies, change counters or descriptors in these tests.
int vfs_readlink(struct dentry *dentry, char *buffer, int buflen) { return -EINVAL; }
u64 inode_query_iversion(struct inode *inode) { return 0; }
unsigned long __fdget_raw(unsigned int fd) { return 0; }
unsigned long __fdget(unsigned int fd) { return 0; }
bool __mnt_is_readonly(struct vfsmount *mnt) { return (mnt->mnt_flags & MNT_READONLY) || sb_rdonly(mnt->mnt_sb); }
int mnt_want_write_file(struct file *file) { return __mnt_want_write_file(file); }
void mnt_drop_write_file(struct file *file) {}
