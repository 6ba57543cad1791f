// Per-CPU chunks: the allocation and boundary bitmaps of one chunk, the
// per-page and chunk-wide summaries that let a search skip the bitmap, and
// the slot lists that order chunks by their largest free region.
#include "percpu_internal.h"

#include <norix/bitmap.h>
#include <norix/bitops.h>
#include <norix/find.h>
#include <norix/bug.h>
#include <norix/kernel.h>
#include <norix/mm.h>
#include <norix/slab.h>
#include <norix/vmalloc.h>

int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_slots;
int pcpu_sidelined_slot;
int pcpu_free_slot;
int pcpu_to_depopulate_slot;
struct list_head *pcpu_chunk_lists;
struct pcpu_chunk *pcpu_first_chunk;
struct pcpu_chunk *pcpu_reserved_chunk;
int pcpu_nr_empty_pop_pages;
unsigned long pcpu_nr_populated;
size_t pcpu_chunk_struct_size;

namespace {

inline int block_index(int off) { return off / PCPU_BITMAP_BLOCK_BITS; }
inline int block_off(int off) { return off & (PCPU_BITMAP_BLOCK_BITS - 1); }
inline int block_off_to_off(int index, int off) { return index * PCPU_BITMAP_BLOCK_BITS + off; }

inline unsigned long *index_alloc_map(struct pcpu_chunk *chunk, int index)
{
    return chunk->alloc_map + index * PCPU_BITMAP_BLOCK_BITS / BITS_PER_LONG;
}

inline bool region_overlap(int a, int b, int x, int y) { return a < y && x < b; }

int __pcpu_size_to_slot(int size)
{
    int highbit = fls(size);
    return max(highbit - PCPU_MIN_ALLOC_SHIFT - 1, 1);
}

void pcpu_update_empty_pages(struct pcpu_chunk *chunk, int nr)
{
    chunk->nr_empty_pop_pages += nr;
    if (chunk != pcpu_reserved_chunk && !chunk->isolated)
        pcpu_nr_empty_pop_pages += nr;
}

// A free region of the request's size, aligned, fits the block's largest
// known free region.
bool pcpu_check_block_hint(struct pcpu_block_md *block, int bits, size_t align)
{
    int bit_off = ALIGN(block->contig_hint_start, (int)align) - block->contig_hint_start;
    return bit_off + bits <= block->contig_hint;
}

// Where a search of the block starts: past the scan hint when the request
// is too big for it, else at the first free bit.
int pcpu_next_hint(struct pcpu_block_md *block, int alloc_bits)
{
    if (block->scan_hint && block->contig_hint_start > block->scan_hint_start && alloc_bits > block->scan_hint)
        return block->scan_hint_start + block->scan_hint;
    return block->first_free;
}

// The next free region at or after *bit_off, found from the summaries.
void pcpu_next_md_free_region(struct pcpu_chunk *chunk, int *bit_off, int *bits)
{
    int i = block_index(*bit_off);
    int boff = block_off(*bit_off);
    *bits = 0;
    for (struct pcpu_block_md *block = chunk->md_blocks + i; i < chunk->nr_pages; block++, i++) {
        if (*bits) {
            *bits += block->left_free;
            if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
                continue;
            return;
        }
        *bits = block->contig_hint;
        if (*bits && block->contig_hint_start >= boff && *bits + block->contig_hint_start < PCPU_BITMAP_BLOCK_BITS) {
            *bit_off = block_off_to_off(i, block->contig_hint_start);
            return;
        }
        boff = 0;
        *bits = block->right_free;
        *bit_off = (i + 1) * PCPU_BITMAP_BLOCK_BITS - block->right_free;
    }
}

// The next candidate region for an aligned request of alloc_bits; the map
// size when there is none.
void pcpu_next_fit_region(struct pcpu_chunk *chunk, int alloc_bits, int align, int *bit_off, int *bits)
{
    int i = block_index(*bit_off);
    int boff = block_off(*bit_off);
    *bits = 0;
    for (struct pcpu_block_md *block = chunk->md_blocks + i; i < chunk->nr_pages; block++, i++) {
        if (*bits) {
            *bits += block->left_free;
            if (*bits >= alloc_bits)
                return;
            if (block->left_free == PCPU_BITMAP_BLOCK_BITS)
                continue;
        }
        *bits = ALIGN(block->contig_hint_start, align) - block->contig_hint_start;
        if (block->contig_hint && block->contig_hint_start >= boff && block->contig_hint >= *bits + alloc_bits) {
            int start = pcpu_next_hint(block, alloc_bits);
            *bits += alloc_bits + block->contig_hint_start - start;
            *bit_off = block_off_to_off(i, start);
            return;
        }
        boff = 0;
        *bit_off = ALIGN(PCPU_BITMAP_BLOCK_BITS - block->right_free, align);
        *bits = PCPU_BITMAP_BLOCK_BITS - *bit_off;
        *bit_off = block_off_to_off(i, *bit_off);
        if (*bits >= alloc_bits)
            return;
    }
    *bit_off = pcpu_chunk_map_bits(chunk);
}

void pcpu_init_md_block(struct pcpu_block_md *block, int nr_bits)
{
    block->scan_hint = 0;
    block->contig_hint = nr_bits;
    block->left_free = nr_bits;
    block->right_free = nr_bits;
    block->first_free = 0;
    block->nr_bits = nr_bits;
}

// A skipped free run inside one block is worth remembering as its scan hint.
void pcpu_block_update_scan(struct pcpu_chunk *chunk, int bit_off, int bits)
{
    int s_off = block_off(bit_off);
    int e_off = s_off + bits;
    if (e_off > PCPU_BITMAP_BLOCK_BITS)
        return;
    int s_index = block_index(bit_off);
    struct pcpu_block_md *block = chunk->md_blocks + s_index;
    int l_bit = find_last_bit(index_alloc_map(chunk, s_index), s_off);
    s_off = (s_off == l_bit) ? 0 : l_bit + 1;
    pcpu_block_update(block, s_off, e_off);
}

void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan)
{
    struct pcpu_block_md *md = &chunk->chunk_md;
    int bit_off, bits;
    if (!full_scan && md->scan_hint) {
        bit_off = md->scan_hint_start + md->scan_hint;
        md->contig_hint_start = md->scan_hint_start;
        md->contig_hint = md->scan_hint;
        md->scan_hint = 0;
    } else {
        bit_off = md->first_free;
        md->contig_hint = 0;
    }
    int map_bits = pcpu_chunk_map_bits(chunk);
    for (pcpu_next_md_free_region(chunk, &bit_off, &bits); bit_off < map_bits;
         bit_off += bits + 1, pcpu_next_md_free_region(chunk, &bit_off, &bits))
        pcpu_block_update(md, bit_off, bit_off + bits);
}

void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index)
{
    struct pcpu_block_md *block = chunk->md_blocks + index;
    unsigned long *alloc_map = index_alloc_map(chunk, index);
    unsigned int start;
    if (block->scan_hint) {
        start = block->scan_hint_start + block->scan_hint;
        block->contig_hint_start = block->scan_hint_start;
        block->contig_hint = block->scan_hint;
        block->scan_hint = 0;
    } else {
        start = block->first_free;
        block->contig_hint = 0;
    }
    // A promoted scan hint may itself be the free tail of the block; the
    // scan below starts after it and would not see that.
    block->right_free = 0;
    if (block->contig_hint && block->contig_hint_start + block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
        block->right_free = block->contig_hint;
    while (start < PCPU_BITMAP_BLOCK_BITS) {
        unsigned int rs = find_next_zero_bit(alloc_map, PCPU_BITMAP_BLOCK_BITS, start);
        if (rs >= PCPU_BITMAP_BLOCK_BITS)
            break;
        unsigned int re = find_next_bit(alloc_map, PCPU_BITMAP_BLOCK_BITS, rs);
        pcpu_block_update(block, rs, re);
        start = re;
    }
}

} // namespace

void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits)
{
    struct pcpu_block_md *chunk_md = &chunk->chunk_md;
    int nr_empty_pages = 0;
    int s_index = block_index(bit_off);
    int e_index = block_index(bit_off + bits - 1);
    int s_off = block_off(bit_off);
    int e_off = block_off(bit_off + bits - 1) + 1;
    struct pcpu_block_md *s_block = chunk->md_blocks + s_index;
    struct pcpu_block_md *e_block = chunk->md_blocks + e_index;

    if (s_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
        nr_empty_pages++;
    if (s_off == s_block->first_free)
        s_block->first_free = find_next_zero_bit(index_alloc_map(chunk, s_index), PCPU_BITMAP_BLOCK_BITS, s_off + bits);
    if (region_overlap(s_block->scan_hint_start, s_block->scan_hint_start + s_block->scan_hint, s_off, s_off + bits))
        s_block->scan_hint = 0;
    if (region_overlap(s_block->contig_hint_start, s_block->contig_hint_start + s_block->contig_hint, s_off,
                       s_off + bits)) {
        if (!s_off)
            s_block->left_free = 0;
        pcpu_block_refresh_hint(chunk, s_index);
    } else {
        s_block->left_free = min(s_block->left_free, s_off);
        if (s_index == e_index)
            s_block->right_free = min(s_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
        else
            s_block->right_free = 0;
    }

    if (s_index != e_index) {
        if (e_block->contig_hint == PCPU_BITMAP_BLOCK_BITS)
            nr_empty_pages++;
        e_block->first_free = find_next_zero_bit(index_alloc_map(chunk, e_index), PCPU_BITMAP_BLOCK_BITS, e_off);
        if (e_off == PCPU_BITMAP_BLOCK_BITS) {
            // Ends at the block's end: it is allocated whole like a middle block.
            e_block++;
        } else {
            if (e_off > e_block->scan_hint_start)
                e_block->scan_hint = 0;
            e_block->left_free = 0;
            if (e_off > e_block->contig_hint_start)
                pcpu_block_refresh_hint(chunk, e_index);
            else
                e_block->right_free = min(e_block->right_free, PCPU_BITMAP_BLOCK_BITS - e_off);
        }
        nr_empty_pages += (e_index - s_index - 1);
        for (struct pcpu_block_md *block = s_block + 1; block < e_block; block++) {
            block->scan_hint = 0;
            block->contig_hint = 0;
            block->left_free = 0;
            block->right_free = 0;
        }
    }

    if (nr_empty_pages)
        pcpu_update_empty_pages(chunk, -nr_empty_pages);
    if (region_overlap(chunk_md->scan_hint_start, chunk_md->scan_hint_start + chunk_md->scan_hint, bit_off,
                       bit_off + bits))
        chunk_md->scan_hint = 0;
    if (region_overlap(chunk_md->contig_hint_start, chunk_md->contig_hint_start + chunk_md->contig_hint, bit_off,
                       bit_off + bits))
        pcpu_chunk_refresh_hint(chunk, false);
}

namespace {

void pcpu_block_update_hint_free(struct pcpu_chunk *chunk, int bit_off, int bits)
{
    int nr_empty_pages = 0;
    int s_index = block_index(bit_off);
    int e_index = block_index(bit_off + bits - 1);
    int s_off = block_off(bit_off);
    int e_off = block_off(bit_off + bits - 1) + 1;
    struct pcpu_block_md *s_block = chunk->md_blocks + s_index;
    struct pcpu_block_md *e_block = chunk->md_blocks + e_index;

    // Grow the freed area to the whole free run around it.
    int start = s_off;
    if (s_off == s_block->contig_hint + s_block->contig_hint_start) {
        start = s_block->contig_hint_start;
    } else {
        int l_bit = find_last_bit(index_alloc_map(chunk, s_index), start);
        start = (start == l_bit) ? 0 : l_bit + 1;
    }
    int end = e_off;
    if (e_off == e_block->contig_hint_start)
        end = e_block->contig_hint_start + e_block->contig_hint;
    else
        end = find_next_bit(index_alloc_map(chunk, e_index), PCPU_BITMAP_BLOCK_BITS, end);

    e_off = (s_index == e_index) ? end : PCPU_BITMAP_BLOCK_BITS;
    if (!start && e_off == PCPU_BITMAP_BLOCK_BITS)
        nr_empty_pages++;
    pcpu_block_update(s_block, start, e_off);

    if (s_index != e_index) {
        if (end == PCPU_BITMAP_BLOCK_BITS)
            nr_empty_pages++;
        pcpu_block_update(e_block, 0, end);
        nr_empty_pages += (e_index - s_index - 1);
        for (struct pcpu_block_md *block = s_block + 1; block < e_block; block++) {
            block->first_free = 0;
            block->scan_hint = 0;
            block->contig_hint_start = 0;
            block->contig_hint = PCPU_BITMAP_BLOCK_BITS;
            block->left_free = PCPU_BITMAP_BLOCK_BITS;
            block->right_free = PCPU_BITMAP_BLOCK_BITS;
        }
    }

    if (nr_empty_pages)
        pcpu_update_empty_pages(chunk, nr_empty_pages);
    if ((end - start) >= PCPU_BITMAP_BLOCK_BITS || s_index != e_index)
        pcpu_chunk_refresh_hint(chunk, true);
    else
        pcpu_block_update(&chunk->chunk_md, block_off_to_off(s_index, start), block_off_to_off(s_index, end));
}

// Whether the pages under [bit_off, bit_off + bits) are populated; if not,
// *next_off is where the search resumes.
bool pcpu_is_populated(struct pcpu_chunk *chunk, int bit_off, int bits, int *next_off)
{
    unsigned int page_start = PFN_DOWN((unsigned long)bit_off * PCPU_MIN_ALLOC_SIZE);
    unsigned int page_end = PFN_UP((unsigned long)(bit_off + bits) * PCPU_MIN_ALLOC_SIZE);
    unsigned int rs = find_next_zero_bit(chunk->populated, page_end, page_start);
    if (rs >= page_end)
        return true;
    unsigned int re = find_next_bit(chunk->populated, page_end, rs);
    *next_off = re * PAGE_SIZE / PCPU_MIN_ALLOC_SIZE;
    return false;
}

// First aligned run of nr clear bits in [start, size); remembers the largest
// run skipped on the way (the best aligned one on a tie).
int pcpu_find_zero_area(unsigned long *map, unsigned long size, unsigned long start, unsigned long nr,
                        unsigned long align_mask, unsigned long *largest_off, unsigned long *largest_bits)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        index = (index + align_mask) & ~align_mask;
        unsigned long area_off = index;
        unsigned long end = index + nr;
        if (end > size)
            return (int)end;
        unsigned long i = find_next_bit(map, end, index);
        if (i < end) {
            unsigned long area_bits = i - area_off;
            if (area_bits > *largest_bits ||
                (area_bits == *largest_bits && *largest_off && (!area_off || __ffs(area_off) > __ffs(*largest_off)))) {
                *largest_off = area_off;
                *largest_bits = area_bits;
            }
            start = i + 1;
            continue;
        }
        return (int)index;
    }
}

} // namespace

void pcpu_block_update(struct pcpu_block_md *block, int start, int end)
{
    int contig = end - start;
    block->first_free = min(block->first_free, start);
    if (start == 0)
        block->left_free = contig;
    if (end == block->nr_bits)
        block->right_free = contig;

    if (contig > block->contig_hint) {
        // The old contig hint may still be worth keeping as the scan hint.
        if (start > block->contig_hint_start) {
            if (block->contig_hint > block->scan_hint) {
                block->scan_hint_start = block->contig_hint_start;
                block->scan_hint = block->contig_hint;
            } else if (start < block->scan_hint_start) {
                block->scan_hint = 0;
            }
        } else {
            block->scan_hint = 0;
        }
        block->contig_hint_start = start;
        block->contig_hint = contig;
    } else if (contig == block->contig_hint) {
        // Prefer the better aligned start.
        if (block->contig_hint_start && (!start || __ffs(start) > __ffs(block->contig_hint_start))) {
            block->contig_hint_start = start;
            if (start < block->scan_hint_start && block->contig_hint > block->scan_hint)
                block->scan_hint = 0;
        } else if (start > block->scan_hint_start || block->contig_hint > block->scan_hint) {
            block->scan_hint_start = start;
            block->scan_hint = contig;
        }
    } else {
        if (start < block->contig_hint_start &&
            (contig > block->scan_hint || (contig == block->scan_hint && start > block->scan_hint_start))) {
            block->scan_hint_start = start;
            block->scan_hint = contig;
        }
    }
}

int pcpu_size_to_slot(int size)
{
    if (size == pcpu_unit_size)
        return pcpu_free_slot;
    return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
    const struct pcpu_block_md *chunk_md = &chunk->chunk_md;
    if (chunk->free_bytes < PCPU_MIN_ALLOC_SIZE || chunk_md->contig_hint == 0)
        return 0;
    return pcpu_size_to_slot(chunk_md->contig_hint * PCPU_MIN_ALLOC_SIZE);
}

namespace {

void __pcpu_chunk_move(struct pcpu_chunk *chunk, int slot, bool move_front)
{
    if (chunk == pcpu_reserved_chunk)
        return;
    if (move_front)
        list_move(&chunk->list, &pcpu_chunk_lists[slot]);
    else
        list_move_tail(&chunk->list, &pcpu_chunk_lists[slot]);
}

} // namespace

void pcpu_chunk_move(struct pcpu_chunk *chunk, int slot) { __pcpu_chunk_move(chunk, slot, true); }

void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
    int nslot = pcpu_chunk_slot(chunk);
    if (chunk->isolated)
        return;
    if (oslot != nslot)
        __pcpu_chunk_move(chunk, nslot, oslot < nslot);
}

void pcpu_reintegrate_chunk(struct pcpu_chunk *chunk)
{
    if (chunk->isolated) {
        chunk->isolated = false;
        pcpu_nr_empty_pop_pages += chunk->nr_empty_pop_pages;
        pcpu_chunk_relocate(chunk, -1);
    }
}

int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
{
    struct pcpu_block_md *chunk_md = &chunk->chunk_md;
    // Not even the largest free region fits: give up rather than scan.
    if (!pcpu_check_block_hint(chunk_md, alloc_bits, align))
        return -1;

    int bit_off = pcpu_next_hint(chunk_md, alloc_bits);
    int bits = 0, next_off;
    int map_bits = pcpu_chunk_map_bits(chunk);
    for (pcpu_next_fit_region(chunk, alloc_bits, align, &bit_off, &bits); bit_off < map_bits;
         bit_off += bits, pcpu_next_fit_region(chunk, alloc_bits, align, &bit_off, &bits)) {
        if (!pop_only || pcpu_is_populated(chunk, bit_off, bits, &next_off))
            break;
        bit_off = next_off;
        bits = 0;
    }
    if (bit_off >= map_bits)
        return -1;
    return bit_off;
}

int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start)
{
    struct pcpu_block_md *chunk_md = &chunk->chunk_md;
    int oslot = pcpu_chunk_slot(chunk);
    int map_bits = pcpu_chunk_map_bits(chunk);
    unsigned long area_off = 0, area_bits = 0;

    int end = min(start + alloc_bits + PCPU_BITMAP_BLOCK_BITS, map_bits);
    int bit_off = pcpu_find_zero_area(chunk->alloc_map, end, start, alloc_bits, align - 1, &area_off, &area_bits);
    if (bit_off >= end)
        return -1;
    if (area_bits)
        pcpu_block_update_scan(chunk, area_off, area_bits);

    bitmap_set(chunk->alloc_map, bit_off, alloc_bits);
    __set_bit(bit_off, chunk->bound_map);
    bitmap_clear(chunk->bound_map, bit_off + 1, alloc_bits - 1);
    __set_bit(bit_off + alloc_bits, chunk->bound_map);

    chunk->free_bytes -= alloc_bits * PCPU_MIN_ALLOC_SIZE;
    if (bit_off == chunk_md->first_free)
        chunk_md->first_free = find_next_zero_bit(chunk->alloc_map, map_bits, bit_off + alloc_bits);

    pcpu_block_update_hint_alloc(chunk, bit_off, alloc_bits);
    pcpu_chunk_relocate(chunk, oslot);
    return bit_off * PCPU_MIN_ALLOC_SIZE;
}

int pcpu_free_area(struct pcpu_chunk *chunk, int off)
{
    struct pcpu_block_md *chunk_md = &chunk->chunk_md;
    int oslot = pcpu_chunk_slot(chunk);
    int bit_off = off / PCPU_MIN_ALLOC_SIZE;
    int end = find_next_bit(chunk->bound_map, pcpu_chunk_map_bits(chunk), bit_off + 1);
    int bits = end - bit_off;
    bitmap_clear(chunk->alloc_map, bit_off, bits);
    int freed = bits * PCPU_MIN_ALLOC_SIZE;
    chunk->free_bytes += freed;
    chunk_md->first_free = min(chunk_md->first_free, bit_off);
    pcpu_block_update_hint_free(chunk, bit_off, bits);
    pcpu_chunk_relocate(chunk, oslot);
    return freed;
}

void pcpu_init_md_blocks(struct pcpu_chunk *chunk)
{
    pcpu_init_md_block(&chunk->chunk_md, pcpu_chunk_map_bits(chunk));
    for (int i = 0; i < chunk->nr_pages; i++)
        pcpu_init_md_block(&chunk->md_blocks[i], PCPU_BITMAP_BLOCK_BITS);
}

void *pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
    if (WARN_ON_ONCE(!slab_is_available()))
        return nullptr;
    if (size <= PAGE_SIZE)
        return kzalloc(size, gfp);
    return __vmalloc(size, gfp | __GFP_ZERO);
}

void pcpu_mem_free(void *ptr)
{
    if (is_vmalloc_addr(ptr))
        vfree(ptr);
    else
        kfree(ptr);
}

struct pcpu_chunk *pcpu_alloc_chunk(gfp_t gfp)
{
    int region_bits = pcpu_nr_pages_to_map_bits(pcpu_unit_pages);
    struct pcpu_chunk *chunk = static_cast<struct pcpu_chunk *>(pcpu_mem_zalloc(pcpu_chunk_struct_size, gfp));
    if (!chunk)
        return nullptr;
    chunk->alloc_map =
        static_cast<unsigned long *>(pcpu_mem_zalloc(BITS_TO_LONGS(region_bits) * sizeof(unsigned long), gfp));
    if (!chunk->alloc_map)
        goto alloc_map_fail;
    chunk->bound_map =
        static_cast<unsigned long *>(pcpu_mem_zalloc(BITS_TO_LONGS(region_bits + 1) * sizeof(unsigned long), gfp));
    if (!chunk->bound_map)
        goto bound_map_fail;
    chunk->md_blocks = static_cast<struct pcpu_block_md *>(
        pcpu_mem_zalloc(pcpu_unit_pages * sizeof(chunk->md_blocks[0]), gfp));
    if (!chunk->md_blocks)
        goto md_blocks_fail;

    INIT_LIST_HEAD(&chunk->list);
    chunk->nr_pages = pcpu_unit_pages;
    chunk->free_bytes = chunk->nr_pages * PAGE_SIZE;
    pcpu_init_md_blocks(chunk);
    return chunk;

md_blocks_fail:
    pcpu_mem_free(chunk->bound_map);
bound_map_fail:
    pcpu_mem_free(chunk->alloc_map);
alloc_map_fail:
    pcpu_mem_free(chunk);
    return nullptr;
}

void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
    if (!chunk)
        return;
    pcpu_mem_free(chunk->md_blocks);
    pcpu_mem_free(chunk->bound_map);
    pcpu_mem_free(chunk->alloc_map);
    pcpu_mem_free(chunk);
}

void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
    int nr = page_end - page_start;
    bitmap_set(chunk->populated, page_start, nr);
    chunk->nr_populated += nr;
    pcpu_nr_populated += nr;
    pcpu_update_empty_pages(chunk, nr);
}

void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
    int nr = page_end - page_start;
    bitmap_clear(chunk->populated, page_start, nr);
    chunk->nr_populated -= nr;
    pcpu_nr_populated -= nr;
    pcpu_update_empty_pages(chunk, -nr);
}
