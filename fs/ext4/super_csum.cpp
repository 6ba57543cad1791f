// Metadata checksums of the superblock, group descriptors and inodes, and
// the hi/lo accessors of the group descriptor fields.
#include "ext4.h"
#include "ext4_crypto.h"
#include <norix/crc16.h>
#include <norix/printk.h>

u32 ext4_chksum(struct ext4_sb_info *sbi, u32 crc, const void *address, unsigned int length)
{
    // crc32c's context is its running value: seed it, feed, read it back.
    SHASH_DESC_ON_STACK(desc, sbi->s_chksum_driver);
    desc->tfm = sbi->s_chksum_driver;
    *static_cast<u32 *>(shash_desc_ctx(desc)) = crc;
    crypto_shash_update(desc, static_cast<const u8 *>(address), length);
    return *static_cast<u32 *>(shash_desc_ctx(desc));
}

bool ext4_has_metadata_csum(struct super_block *sb)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    if (!ext4_has_feature_metadata_csum(sb))
        return false;
    if (!sbi->s_chksum_driver) {
        if (!sbi->s_csum_warned) {
            sbi->s_csum_warned = true;
            pr_warn("EXT4-fs (%s): metadata_csum set without a crc32c driver\n", sb->s_id);
        }
        return false;
    }
    return true;
}

u32 ext4_superblock_csum(struct super_block *sb, struct ext4_super_block *es)
{
    return ext4_chksum(EXT4_SB(sb), ~0u, es, offsetof(struct ext4_super_block, s_checksum));
}

bool ext4_superblock_csum_verify(struct super_block *sb, struct ext4_super_block *es)
{
    if (!ext4_has_metadata_csum(sb))
        return true;
    return es->s_checksum == cpu_to_le32(ext4_superblock_csum(sb, es));
}

void ext4_superblock_csum_set(struct super_block *sb)
{
    struct ext4_super_block *es = EXT4_SB(sb)->s_es;
    if (!ext4_has_metadata_csum(sb))
        return;
    es->s_checksum = cpu_to_le32(ext4_superblock_csum(sb, es));
}

u16 ext4_group_desc_csum(struct super_block *sb, u32 block_group, struct ext4_group_desc *gdp)
{
    struct ext4_sb_info *sbi = EXT4_SB(sb);
    const size_t offset = offsetof(struct ext4_group_desc, bg_checksum);
    __le32 le_group = cpu_to_le32(block_group);
    const u8 *bytes = reinterpret_cast<const u8 *>(gdp);

    if (ext4_has_metadata_csum(sb)) {
        u16 zero = 0;
        u32 csum = ext4_chksum(sbi, sbi->s_csum_seed, &le_group, sizeof(le_group));
        csum = ext4_chksum(sbi, csum, gdp, offset);
        csum = ext4_chksum(sbi, csum, &zero, sizeof(zero));
        if (sbi->s_desc_size > offset + sizeof(zero))
            csum = ext4_chksum(sbi, csum, bytes + offset + sizeof(zero), sbi->s_desc_size - offset - sizeof(zero));
        return csum & 0xFFFF;
    }
    if (!ext4_has_feature_gdt_csum(sb))
        return 0;
    u16 crc = crc16(~0, sbi->s_es->s_uuid, sizeof(sbi->s_es->s_uuid));
    crc = crc16(crc, reinterpret_cast<const u8 *>(&le_group), sizeof(le_group));
    crc = crc16(crc, bytes, offset);
    const size_t after = offset + sizeof(gdp->bg_checksum);
    if (ext4_has_feature_64bit(sb) && sbi->s_desc_size > after)
        crc = crc16(crc, bytes + after, sbi->s_desc_size - after);
    return crc;
}

bool ext4_group_desc_csum_verify(struct super_block *sb, u32 block_group, struct ext4_group_desc *gdp)
{
    if (ext4_has_group_desc_csum(sb) && gdp->bg_checksum != cpu_to_le16(ext4_group_desc_csum(sb, block_group, gdp)))
        return false;
    return true;
}

void ext4_group_desc_csum_set(struct super_block *sb, u32 block_group, struct ext4_group_desc *gdp)
{
    if (!ext4_has_group_desc_csum(sb))
        return;
    gdp->bg_checksum = cpu_to_le16(ext4_group_desc_csum(sb, block_group, gdp));
}

// The inode checksum skips the two checksum halves (as zeros) and covers
// the whole on-disk record, in-inode attributes included.
static u32 ext4_inode_csum(struct inode *inode, struct ext4_inode *raw, struct ext4_inode_info *ei)
{
    struct ext4_sb_info *sbi = EXT4_SB(inode->i_sb);
    const u8 *bytes = reinterpret_cast<const u8 *>(raw);
    const unsigned inode_size = EXT4_INODE_SIZE(inode->i_sb);
    const u16 zero = 0;
    const unsigned lo = offsetof(struct ext4_inode, l_i_checksum_lo);
    u32 csum = ext4_chksum(sbi, ei->i_csum_seed, bytes, lo);
    csum = ext4_chksum(sbi, csum, &zero, sizeof(zero));
    unsigned offset = lo + sizeof(zero);
    csum = ext4_chksum(sbi, csum, bytes + offset, EXT4_GOOD_OLD_INODE_SIZE - offset);
    if (inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
        const unsigned hi = offsetof(struct ext4_inode, i_checksum_hi);
        csum = ext4_chksum(sbi, csum, bytes + EXT4_GOOD_OLD_INODE_SIZE, hi - EXT4_GOOD_OLD_INODE_SIZE);
        offset = hi;
        if (EXT4_INODE_FITS(i_checksum_hi, ei->i_extra_isize)) {
            csum = ext4_chksum(sbi, csum, &zero, sizeof(zero));
            offset += sizeof(zero);
        }
        csum = ext4_chksum(sbi, csum, bytes + offset, inode_size - offset);
    }
    return csum;
}

static bool ext4_inode_has_csum(struct inode *inode)
{
    return le32_to_cpu(EXT4_SB(inode->i_sb)->s_es->s_creator_os) == 0 && ext4_has_metadata_csum(inode->i_sb);
}

static bool ext4_inode_csum_hi_fits(struct inode *inode, struct ext4_inode_info *ei)
{
    return EXT4_INODE_SIZE(inode->i_sb) > EXT4_GOOD_OLD_INODE_SIZE &&
           EXT4_INODE_FITS(i_checksum_hi, ei->i_extra_isize);
}

bool ext4_inode_csum_verify(struct inode *inode, struct ext4_inode *raw, struct ext4_inode_info *ei)
{
    if (!ext4_inode_has_csum(inode))
        return true;
    u32 provided = le16_to_cpu(raw->l_i_checksum_lo);
    u32 calculated = ext4_inode_csum(inode, raw, ei);
    if (ext4_inode_csum_hi_fits(inode, ei))
        provided |= (u32)le16_to_cpu(raw->i_checksum_hi) << 16;
    else
        calculated &= 0xFFFF;
    return provided == calculated;
}

void ext4_inode_csum_set(struct inode *inode, struct ext4_inode *raw, struct ext4_inode_info *ei)
{
    if (!ext4_inode_has_csum(inode))
        return;
    u32 csum = ext4_inode_csum(inode, raw, ei);
    raw->l_i_checksum_lo = cpu_to_le16(csum & 0xFFFF);
    if (ext4_inode_csum_hi_fits(inode, ei))
        raw->i_checksum_hi = cpu_to_le16(csum >> 16);
}

// The high halves of descriptor fields exist only in 64-byte descriptors.
static bool desc_is_64(struct super_block *sb) { return EXT4_DESC_SIZE(sb) >= EXT4_MIN_DESC_SIZE_64BIT; }

#define EXT4_DESC_ACCESSORS(get, set, field, type, width)                                              \
    type get(struct super_block *sb, struct ext4_group_desc *bg)                                       \
    {                                                                                                  \
        type v = le##width##_to_cpu(bg->field##_lo);                                                   \
        if (desc_is_64(sb))                                                                            \
            v |= (type)le##width##_to_cpu(bg->field##_hi) << width;                                    \
        return v;                                                                                      \
    }                                                                                                  \
    void set(struct super_block *sb, struct ext4_group_desc *bg, type v)                               \
    {                                                                                                  \
        bg->field##_lo = cpu_to_le##width((u##width)v);                                                \
        if (desc_is_64(sb))                                                                            \
            bg->field##_hi = cpu_to_le##width((u##width)(v >> width));                                 \
    }
EXT4_DESC_ACCESSORS(ext4_block_bitmap, ext4_block_bitmap_set, bg_block_bitmap, ext4_fsblk_t, 32)
EXT4_DESC_ACCESSORS(ext4_inode_bitmap, ext4_inode_bitmap_set, bg_inode_bitmap, ext4_fsblk_t, 32)
EXT4_DESC_ACCESSORS(ext4_inode_table, ext4_inode_table_set, bg_inode_table, ext4_fsblk_t, 32)
EXT4_DESC_ACCESSORS(ext4_free_group_clusters, ext4_free_group_clusters_set, bg_free_blocks_count, u32, 16)
EXT4_DESC_ACCESSORS(ext4_free_inodes_count, ext4_free_inodes_set, bg_free_inodes_count, u32, 16)
EXT4_DESC_ACCESSORS(ext4_used_dirs_count, ext4_used_dirs_set, bg_used_dirs_count, u32, 16)
EXT4_DESC_ACCESSORS(ext4_itable_unused_count, ext4_itable_unused_set, bg_itable_unused, u32, 16)
#undef EXT4_DESC_ACCESSORS
