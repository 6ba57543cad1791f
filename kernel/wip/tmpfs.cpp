// Placeholders for calls the tmpfs and reclaim code makes into work of
// other areas that has not landed yet.
#include <norix/file.h>
#include <norix/fs.h>
#include <norix/dcache.h>
#include <norix/mount.h>
#include <norix/err.h>

// files: a file on an internal mount reached through a dentry of no
// directory, opened with the given flags.
__attribute__((weak)) struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name,
                                                     int flags, const struct file_operations *fops)
{
    struct qstr this_name = QSTR_INIT(name, (u32)strlen(name));
    struct path path;

    path.dentry = d_alloc_pseudo(mnt->mnt_sb, &this_name);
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
