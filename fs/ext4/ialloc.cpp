// Inode counts over the group descriptors.
#include "ext4.h"
#include <norix/bitops.h>

unsigned long ext4_count_free(char *bitmap, unsigned int numchars)
{
    unsigned long used = 0;
    for (unsigned int i = 0; i < numchars; i++)
        used += hweight8((u8)bitmap[i]);
    return numchars * 8ul - used;
}

unsigned long ext4_count_free_inodes(struct super_block *sb)
{
    unsigned long count = 0;
    for (ext4_group_t i = 0; i < EXT4_SB(sb)->s_groups_count; i++) {
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        if (gdp)
            count += ext4_free_inodes_count(sb, gdp);
    }
    return count;
}

unsigned long ext4_count_dirs(struct super_block *sb)
{
    unsigned long count = 0;
    for (ext4_group_t i = 0; i < EXT4_SB(sb)->s_groups_count; i++) {
        struct ext4_group_desc *gdp = ext4_get_group_desc(sb, i, nullptr);
        if (gdp)
            count += ext4_used_dirs_count(sb, gdp);
    }
    return count;
}
