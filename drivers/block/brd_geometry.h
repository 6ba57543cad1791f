#pragma once
// Where a RAM disk's sectors live: device page n holds sectors 8n..8n+7,
// and a segment may run from one device page into the next.
#include <norix/types.h>
#include <norix/blk_types.h>
#include <norix/bitops.h>
#include <norix/kdev_t.h>
#include <norix/mm.h>

#ifndef SECTOR_SHIFT
#define SECTOR_SHIFT 9
#endif
#ifndef SECTOR_SIZE
#define SECTOR_SIZE (1 << SECTOR_SHIFT)
#endif
#define BRD_SECTORS_PER_PAGE (PAGE_SIZE >> SECTOR_SHIFT)
#define BRD_MAX_PART 256

static inline pgoff_t brd_page_index(sector_t sector) { return (pgoff_t)(sector >> (PAGE_SHIFT - SECTOR_SHIFT)); }

struct brd_span {
    unsigned int offset; // within the first device page
    size_t first;        // bytes in the first device page
    size_t second;       // bytes at the start of the next one
};

static inline struct brd_span brd_span_of(sector_t sector, size_t n)
{
    unsigned int offset = (unsigned int)(sector & (BRD_SECTORS_PER_PAGE - 1)) << SECTOR_SHIFT;
    size_t first = n < PAGE_SIZE - offset ? n : PAGE_SIZE - offset;
    return {offset, first, n - first};
}

static inline bool brd_segment_aligned(unsigned int offset, unsigned int len)
{
    return ((offset | len) & (SECTOR_SIZE - 1)) == 0;
}

// The minors per device: a divisor of the minor space, at most 256.
// *capped tells that the value had to be cut to 256.
static inline int brd_fix_max_part(int max_part, bool *capped)
{
    *capped = false;
    if (max_part <= 0)
        return 1;
    if ((1U << MINORBITS) % (unsigned int)max_part)
        max_part = 1 << fls((unsigned int)max_part);
    if (max_part > BRD_MAX_PART) {
        *capped = true;
        return BRD_MAX_PART;
    }
    return max_part;
}
