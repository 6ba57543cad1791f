// Files on unnamed dentries of pseudo file systems.
#include <norix/file.h>
#include <norix/dcache.h>
#include <norix/mount.h>
#include <norix/string.h>
#include <norix/err.h>

// A file on a new unnamed dentry of the mount's superblock, for objects
// that live in no directory (pipes, anonymous inodes). The caller's inode
// reference passes to the file, and survives a failure.
struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
                               const struct file_operations *fops)
{
    struct qstr this_ = QSTR_INIT(name, (u32)strlen(name));
    struct path path;
    path.dentry = d_alloc_pseudo(mnt->mnt_sb, &this_);
    if (!path.dentry)
        return (struct file *)ERR_PTR(-ENOMEM);
    path.mnt = mntget(mnt);
    d_instantiate(path.dentry, inode);
    struct file *file = alloc_file(&path, flags, fops);
    if (IS_ERR(file)) {
        ihold(inode);
        path_put(&path);
    }
    return file;
}
