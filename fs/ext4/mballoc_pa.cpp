// Preallocations as the buddy cache sees them: their whole ranges count as
// used in a group's in-core bitmap.
#include "mballoc.h"
#include <norix/bug.h>

void ext4_mb_generate_from_pa(struct super_block *sb, void *bitmap, ext4_group_t group)
{
    struct ext4_group_info *grp = ext4_get_group_info(sb, group);
    if (!grp)
        return;
    // Deleted PAs still on the list hold their space until they are taken
    // off, so they are marked too.
    struct ext4_prealloc_space *pa;
    list_for_each_entry(pa, &grp->bb_prealloc_list, pa_group_list) {
        ext4_group_t groupnr;
        ext4_grpblk_t start;
        int len;
        spin_lock(&pa->pa_lock);
        ext4_get_group_no_and_offset(sb, pa->pa_pstart, &groupnr, &start);
        len = pa->pa_len;
        spin_unlock(&pa->pa_lock);
        if (unlikely(len == 0))
            continue;
        BUG_ON(groupnr != group);
        mb_set_bits(bitmap, start, len);
    }
}
