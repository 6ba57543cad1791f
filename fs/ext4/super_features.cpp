// Which volumes this build mounts, and in which mode. Every write path is
// absent here, so a read-write request is refused like an unsupported
// read-only-compatible feature and the caller retries read-only.
#include "ext4.h"
#include <norix/printk.h>

int ext4_feature_set_ok(struct super_block *sb, int readonly)
{
    struct ext4_super_block *es = EXT4_SB(sb)->s_es;
    u32 unknown = le32_to_cpu(es->s_feature_incompat) & ~EXT4_FEATURE_INCOMPAT_SUPP;
    if (unknown) {
        ext4_msg(sb, KERN_ERR, "Couldn't mount because of unsupported optional features (%x)", unknown);
        return 0;
    }
    if (ext4_has_feature_casefold(sb)) {
        ext4_msg(sb, KERN_ERR, "Filesystem with casefold feature cannot be mounted without CONFIG_UNICODE");
        return 0;
    }
    if (readonly)
        return 1;
    if (ext4_has_feature_readonly(sb)) {
        ext4_msg(sb, KERN_INFO, "filesystem is read-only");
        sb->s_flags |= SB_RDONLY;
        return 1;
    }
    // No write support in this build: every feature set is unsupported for
    // writing, shown with the volume's read-only-compatible bits.
    ext4_msg(sb, KERN_ERR, "couldn't mount RDWR because of unsupported optional features (%x)",
             le32_to_cpu(es->s_feature_ro_compat));
    return 0;
}

static bool ext2_feature_set_ok(struct super_block *sb)
{
    const struct ext4_super_block *es = EXT4_SB(sb)->s_es;
    if (le32_to_cpu(es->s_feature_incompat) & ~EXT2_FEATURE_INCOMPAT_SUPP)
        return false;
    if (sb_rdonly(sb))
        return true;
    return !(le32_to_cpu(es->s_feature_ro_compat) & ~EXT2_FEATURE_RO_COMPAT_SUPP);
}

static bool ext3_feature_set_ok(struct super_block *sb)
{
    const struct ext4_super_block *es = EXT4_SB(sb)->s_es;
    if (le32_to_cpu(es->s_feature_incompat) & ~EXT3_FEATURE_INCOMPAT_SUPP)
        return false;
    if (!ext4_has_feature_journal(sb))
        return false;
    if (sb_rdonly(sb))
        return true;
    return !(le32_to_cpu(es->s_feature_ro_compat) & ~EXT2_FEATURE_RO_COMPAT_SUPP);
}

// Would the ext4 type accept this volume? Then a silent probe through the
// ext2 or ext3 type steps aside without a message.
static bool ext4_would_accept(struct super_block *sb)
{
    const struct ext4_super_block *es = EXT4_SB(sb)->s_es;
    return !(le32_to_cpu(es->s_feature_incompat) & ~EXT4_FEATURE_INCOMPAT_SUPP) && !ext4_has_feature_casefold(sb);
}

int ext4_check_feature_compatibility(struct super_block *sb, struct ext4_super_block *es, int silent)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);

    if (le32_to_cpu(es->s_rev_level) == EXT4_GOOD_OLD_REV &&
        (es->s_feature_compat || es->s_feature_ro_compat || es->s_feature_incompat))
        ext4_msg(sb, KERN_WARNING, "feature flags set on rev 0 fs, running e2fsck is recommended");

    if (le32_to_cpu(es->s_creator_os) == EXT4_OS_HURD) {
        sbi->s_mount_opt2 |= EXT4_MOUNT2_HURD_COMPAT;
        if (ext4_has_feature_64bit(sb)) {
            ext4_msg(sb, KERN_ERR, "The Hurd can't support 64-bit file systems");
            return -EINVAL;
        }
        if (ext4_has_feature_ea_inode(sb)) {
            ext4_msg(sb, KERN_ERR, "ea_inode feature is not supported for Hurd");
            return -EINVAL;
        }
    }

    if (sb->s_type == &ext2_fs_type) {
        if (!ext2_feature_set_ok(sb)) {
            if (!silent || !ext4_would_accept(sb))
                ext4_msg(sb, KERN_ERR, "couldn't mount as ext2 due to feature incompatibilities");
            return -EINVAL;
        }
        ext4_msg(sb, KERN_INFO, "mounting ext2 file system using the ext4 subsystem");
    }
    if (sb->s_type == &ext3_fs_type) {
        if (!ext3_feature_set_ok(sb)) {
            if (!silent || !ext4_would_accept(sb))
                ext4_msg(sb, KERN_ERR, "couldn't mount as ext3 due to feature incompatibilities");
            return -EINVAL;
        }
        ext4_msg(sb, KERN_INFO, "mounting ext3 file system using the ext4 subsystem");
    }

    if (!ext4_feature_set_ok(sb, sb_rdonly(sb)))
        return -EINVAL;

    if (ext4_has_feature_encrypt(sb) && es->s_encryption_level) {
        ext4_msg(sb, KERN_ERR, "Unsupported encryption level %d", es->s_encryption_level);
        return -EINVAL;
    }
    return 0;
}

void ext4_update_dynamic_rev(struct super_block *sb)
{
    struct ext4_super_block *es = EXT4_SB(sb)->s_es;
    if (le32_to_cpu(es->s_rev_level) > EXT4_GOOD_OLD_REV)
        return;
    ext4_warning(sb, "updating to rev %d because of new feature flag, running e2fsck is recommended",
                 EXT4_DYNAMIC_REV);
    es->s_first_ino = cpu_to_le32(EXT4_GOOD_OLD_FIRST_INO);
    es->s_inode_size = cpu_to_le16(EXT4_GOOD_OLD_INODE_SIZE);
    es->s_rev_level = cpu_to_le32(EXT4_DYNAMIC_REV);
}
