// The ioctl entry of ext4 files and directories.
#include "mballoc.h"
#include <norix/blkdev.h>
#include <norix/capability.h>
#include <norix/file.h>
#include <norix/uaccess.h>

static long ext4_ioctl_trim(struct super_block *sb, unsigned long arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!bdev_max_discard_sectors(sb->s_bdev))
        return -EOPNOTSUPP;
    // Without its journal loaded the volume's free space is not known to
    // be free.
    if (ext4_has_feature_journal(sb) && test_opt(sb, EXT4_MOUNT_NOLOAD))
        return -EROFS;
    struct fstrim_range range;
    if (copy_from_user(&range, (const void *)arg, sizeof(range)))
        return -EFAULT;
    const int ret = ext4_trim_fs(sb, &range);
    if (ret < 0)
        return ret;
    if (copy_to_user((void *)arg, &range, sizeof(range)))
        return -EFAULT;
    return 0;
}

long ext4_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    switch (cmd) {
    case EXT4_IOC_TRIM:
        return ext4_ioctl_trim(sb, arg);
    default:
        return -ENOTTY;
    }
}
