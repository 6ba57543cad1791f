// The root file-system type: rootfs is a RAM file system until the shared
// memory file system exists.
#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/ramfs.h>
#include <norix/init.h>

static bool is_tmpfs;

static int rootfs_init_fs_context(struct fs_context *fc)
{
    // No shared-memory file system exists yet: rootfs is always ramfs.
    return ramfs_init_fs_context(fc);
}

struct file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_init_fs_context,
    .kill_sb = kill_litter_super,
    .fs_supers = LIST_HEAD_INIT(rootfs_fs_type.fs_supers),
};

void __init init_rootfs(void) { is_tmpfs = false; }
