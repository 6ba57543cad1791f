// The root file-system type: rootfs is a tmpfs unless the boot options ask
// for a real root device without naming tmpfs, when it stays a RAM file
// system. The options naming the root live here, the mount of a real root
// in do_mounts.cpp.
#include "do_mounts.h"

#include <norix/fs.h>
#include <norix/fs_context.h>
#include <norix/ramfs.h>
#include <norix/shmem_fs.h>
#include <norix/string.h>
#include <norix/init.h>

char __initdata saved_root_name[64];
char *__initdata root_fs_names;
static bool is_tmpfs;

static int __init root_dev_setup(char *line)
{
    strscpy(saved_root_name, line, sizeof(saved_root_name));
    return 1;
}
__setup("root=", root_dev_setup);

static int __init fs_names_setup(char *str)
{
    root_fs_names = str;
    return 1;
}
__setup("rootfstype=", fs_names_setup);

static int rootfs_init_fs_context(struct fs_context *fc)
{
    if (is_tmpfs)
        return shmem_init_fs_context(fc);
    return ramfs_init_fs_context(fc);
}

struct file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_init_fs_context,
    .kill_sb = kill_litter_super,
    .fs_supers = LIST_HEAD_INIT(rootfs_fs_type.fs_supers),
};

void __init init_rootfs(void)
{
    if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs")))
        is_tmpfs = true;
    else if (saved_root_name[0] && root_fs_names && strstr(root_fs_names, "tmpfs"))
        is_tmpfs = true;
    else
        is_tmpfs = false;
}

