// Partition devices: reading the disk for the parsers, creating and
// deleting the block devices of the partitions they find, and rescans.
#include "check.h"
#include <norix/pagemap.h>
#include <norix/mm.h>
#include <norix/err.h>

// Sectors come through the whole disk's page cache, a page at a time.
void *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
    struct address_space *mapping = state->disk->part0->bd_inode->i_mapping;
    if (n >= get_capacity(state->disk)) {
        state->access_beyond_eod = true;
        goto out;
    }
    {
        struct folio *folio = read_cache_folio(mapping, (pgoff_t)(n >> (PAGE_SHIFT - 9)), nullptr, nullptr);
        if (IS_ERR(folio))
            goto out;
        p->v = folio;
        return static_cast<char *>(folio_address(folio)) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
    }
out:
    p->v = nullptr;
    return nullptr;
}

void put_dev_sector(Sector p)
{
    if (p.v)
        folio_put(p.v);
}
