// Placeholders for calls the mount code makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/dcache.h>
#include <norix/err.h>
#include <norix/namei.h>

// Procfs inodes of sysctl entries (the /proc/sys files, built on the proc
// work's inodes): none exist to invalidate yet.
struct ctl_table_header;
__weak void proc_sys_invalidate_dcache(struct ctl_table_header *head) {}

// The task of a process directory (the proc work's inodes): until they
// exist, the opener's own task.
#include <norix/sched.h>
#include <norix/sched/task.h>
struct inode;
__weak struct task_struct *get_proc_task(const struct inode *inode)
{
    get_task_struct(current);
    return current;
}

// Files on unnamed dentries of pseudo file systems (the files work): a
// new dentry of the mount's superblock holding the caller's inode.
#include <norix/file.h>
#include <norix/mount.h>
#include <norix/string.h>
__weak struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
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
