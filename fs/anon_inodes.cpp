// Anonymous inodes: files for kernel objects that live in no directory,
// on one internal pseudo file system, sharing its single inode unless the
// caller asks for an inode of its own.
#include <norix/anon_inodes.h>
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/libfs.h>
#include <norix/file.h>
#include <norix/fcntl.h>
#include <norix/mount.h>
#include <norix/d_path.h>
#include <norix/panic.h>
#include <norix/init.h>
#include <norix/err.h>

static constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

static struct vfsmount *anon_inode_mnt;
static struct inode *anon_inode_inode;

// The name exists only for display, as "anon_inode:[eventfd]" and the like.
static char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

static const struct dentry_operations anon_inodefs_dentry_operations = {
    .d_dname = anon_inodefs_dname,
};

static int anon_inodefs_init_fs_context(struct fs_context *fc)
{
    struct pseudo_fs_context *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->dops = &anon_inodefs_dentry_operations;
    return 0;
}

// Mounted internally only: not registered, so never mountable by name.
static struct file_system_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .init_fs_context = anon_inodefs_init_fs_context,
    .kill_sb = kill_anon_super,
    .fs_supers = LIST_HEAD_INIT(anon_inode_fs_type.fs_supers),
};

// Only the access mode and non-blocking bits reach the file.
static constexpr int ANON_FILE_FLAGS = O_ACCMODE | O_NONBLOCK;

// Operations tables are part of the kernel image here: no module can own
// one, so no module reference is taken for the file.
static struct file *__anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
                                         int flags, const struct inode *context_inode, bool make_inode)
{
    struct inode *inode;
    struct file *file;

    if (make_inode) {
        inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
        if (IS_ERR(inode))
            return (struct file *)ERR_CAST(inode);
        // Its own inode may be labelled apart; no security module
        // labels it from the context inode here.
        inode->i_flags &= ~S_PRIVATE;
    } else {
        if (IS_ERR_OR_NULL(anon_inode_inode))
            return (struct file *)ERR_PTR(-ENODEV);
        inode = anon_inode_inode;
        ihold(inode);
    }

    file = alloc_file_pseudo(inode, anon_inode_mnt, name, flags & ANON_FILE_FLAGS, fops);
    if (IS_ERR(file)) {
        iput(inode);
        return file;
    }
    file->f_mapping = inode->i_mapping;
    file->private_data = priv;
    return file;
}

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
    return __anon_inode_getfile(name, fops, priv, flags, nullptr, false);
}

struct file *anon_inode_getfile_secure(const char *name, const struct file_operations *fops, void *priv, int flags,
                                       const struct inode *context_inode)
{
    return __anon_inode_getfile(name, fops, priv, flags, context_inode, true);
}

static int __anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags,
                              const struct inode *context_inode, bool make_inode)
{
    int fd = get_unused_fd_flags((unsigned)flags);
    if (fd < 0)
        return fd;
    struct file *file = __anon_inode_getfile(name, fops, priv, flags, context_inode, make_inode);
    if (IS_ERR(file)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(file);
    }
    fd_install((unsigned)fd, file);
    return fd;
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
    return __anon_inode_getfd(name, fops, priv, flags, nullptr, false);
}

int anon_inode_getfd_secure(const char *name, const struct file_operations *fops, void *priv, int flags,
                            const struct inode *context_inode)
{
    return __anon_inode_getfd(name, fops, priv, flags, context_inode, true);
}

static int __init anon_inode_init(void)
{
    anon_inode_mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(anon_inode_mnt))
        panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
    anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
    if (IS_ERR(anon_inode_inode))
        panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
    return 0;
}
fs_initcall(anon_inode_init);
