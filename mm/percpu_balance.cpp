// The per-CPU balance work: keeps a few empty populated pages for
// allocations that cannot sleep, destroys surplus free chunks and gives
// back the empty pages of chunks isolated by the free path.
#include "percpu_internal.h"

#include <norix/bitops.h>
#include <norix/bug.h>
#include <norix/find.h>
#include <norix/gfp.h>
#include <norix/kernel.h>
#include <norix/mm.h>

DECLARE_WORK(pcpu_balance_work, pcpu_balance_workfn);

namespace {

// What the balance work asks of the page allocator: never retry hard and
// never warn, the work is best effort.
constexpr gfp_t pcpu_balance_gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;

// Destroys the chunks of the free slot except its first one (kept so that
// the next allocation need not create one); with empty_only, only chunks
// without empty populated pages. Called and returns with pcpu_lock held;
// drops it while unmapping and freeing.
void pcpu_balance_free(bool empty_only, unsigned long *flags)
{
    LIST_HEAD(to_free);
    struct list_head *free_head = &pcpu_chunk_lists[pcpu_free_slot];
    struct pcpu_chunk *chunk, *next;

    list_for_each_entry_safe(chunk, next, free_head, list) {
        WARN_ON(chunk->immutable);
        if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
            continue;
        if (!empty_only || chunk->nr_empty_pop_pages == 0)
            list_move(&chunk->list, &to_free);
    }
    if (list_empty(&to_free))
        return;

    spin_unlock_irqrestore(&pcpu_lock, *flags);
    list_for_each_entry_safe(chunk, next, &to_free, list) {
        unsigned int rs = 0;
        for (;;) {
            rs = find_next_bit(chunk->populated, chunk->nr_pages, rs);
            if (rs >= (unsigned int)chunk->nr_pages)
                break;
            unsigned int re = find_next_zero_bit(chunk->populated, chunk->nr_pages, rs);
            pcpu_depopulate_chunk(chunk, rs, re);
            spin_lock_irqsave(&pcpu_lock, *flags);
            pcpu_chunk_depopulated(chunk, rs, re);
            spin_unlock_irqrestore(&pcpu_lock, *flags);
            rs = re;
        }
        list_del(&chunk->list);
        pcpu_destroy_chunk(chunk);
    }
    spin_lock_irqsave(&pcpu_lock, *flags);
}

// Depopulates the empty pages of isolated chunks from the end of the unit
// down, as long as the reserve stays comfortable; then gives each chunk
// back to the allocator or parks it on the sidelined slot.
void pcpu_reclaim_populated(unsigned long *flags)
{
    struct pcpu_chunk *chunk;

    // An isolated chunk is invisible to allocation, so nobody populates it
    // meanwhile; the free path only returns areas to its maps.
    while ((chunk = list_first_entry_or_null(&pcpu_chunk_lists[pcpu_to_depopulate_slot], struct pcpu_chunk,
                                             list))) {
        WARN_ON(chunk->immutable);
        int freed_page_start = chunk->nr_pages, freed_page_end = 0;
        bool reintegrate = false;

        for (int i = chunk->nr_pages - 1, end = -1; i >= 0; i--) {
            if (chunk->nr_empty_pop_pages == 0)
                break;
            // Atomic allocations would run dry: hand the chunk back instead.
            if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_HIGH) {
                reintegrate = true;
                break;
            }
            struct pcpu_block_md *block = chunk->md_blocks + i;
            if (block->contig_hint == PCPU_BITMAP_BLOCK_BITS && test_bit(i, chunk->populated)) {
                if (end == -1)
                    end = i;
                if (i > 0)
                    continue;
                // Page 0 closes the run: depopulate [0, end].
                i--;
            }
            if (end == -1)
                continue;

            spin_unlock_irqrestore(&pcpu_lock, *flags);
            pcpu_depopulate_chunk(chunk, i + 1, end + 1);
            spin_lock_irqsave(&pcpu_lock, *flags);
            pcpu_chunk_depopulated(chunk, i + 1, end + 1);
            freed_page_start = min(freed_page_start, i + 1);
            freed_page_end = max(freed_page_end, end + 1);
            end = -1;
        }

        // One TLB flush per chunk for all its runs.
        if (freed_page_start < freed_page_end) {
            spin_unlock_irqrestore(&pcpu_lock, *flags);
            pcpu_post_unmap_tlb_flush(chunk, freed_page_start, freed_page_end);
            spin_lock_irqsave(&pcpu_lock, *flags);
        }

        if (reintegrate || chunk->free_bytes == pcpu_unit_size)
            pcpu_reintegrate_chunk(chunk);
        else
            list_move_tail(&chunk->list, &pcpu_chunk_lists[pcpu_sidelined_slot]);
    }
}

// Populates pages until the reserve of empty populated pages is full,
// filling the most used chunks first so that atomic allocations do not
// spread over many chunks; creates a chunk when none has room left.
void pcpu_balance_populated(unsigned long *flags)
{
    for (;;) {
        int nr_to_pop;
        if (pcpu_atomic_alloc_failed) {
            // A failed atomic request may have wanted more than the usual
            // top-up: always fill the whole reserve then.
            nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
            pcpu_atomic_alloc_failed = false;
        } else {
            nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
        }

        for (int slot = pcpu_size_to_slot(PAGE_SIZE); slot <= pcpu_free_slot && nr_to_pop; slot++) {
            struct pcpu_chunk *chunk, *found = nullptr;
            list_for_each_entry(chunk, &pcpu_chunk_lists[slot], list) {
                if (chunk->nr_pages - chunk->nr_populated) {
                    found = chunk;
                    break;
                }
            }
            if (!found)
                continue;
            // A sidelined chunk is isolated: pages populated there would
            // not count in the reserve, and the work would fill it page by
            // page on every run while the reserve stayed short. It takes
            // allocations again from now on.
            pcpu_reintegrate_chunk(found);

            // The chunk cannot go away: the balance work holds the mutex.
            unsigned int rs = 0;
            while (nr_to_pop) {
                rs = find_next_zero_bit(found->populated, found->nr_pages, rs);
                if (rs >= (unsigned int)found->nr_pages)
                    break;
                unsigned int re = find_next_bit(found->populated, found->nr_pages, rs);
                int nr = min((int)(re - rs), nr_to_pop);

                spin_unlock_irqrestore(&pcpu_lock, *flags);
                int ret = pcpu_populate_chunk(found, rs, rs + nr, pcpu_balance_gfp);
                spin_lock_irqsave(&pcpu_lock, *flags);
                if (ret) {
                    nr_to_pop = 0;
                    break;
                }
                nr_to_pop -= nr;
                pcpu_chunk_populated(found, rs, rs + nr);
                rs += nr;
            }
        }

        if (!nr_to_pop)
            return;
        // Every chunk is populated: make one more and fill that.
        spin_unlock_irqrestore(&pcpu_lock, *flags);
        struct pcpu_chunk *chunk = pcpu_create_chunk(pcpu_balance_gfp);
        spin_lock_irqsave(&pcpu_lock, *flags);
        if (!chunk)
            return;
        pcpu_chunk_relocate(chunk, -1);
    }
}

} // namespace

void pcpu_balance_workfn(struct work_struct *work)
{
    unsigned long flags;

    mutex_lock(&pcpu_alloc_mutex);
    spin_lock_irqsave(&pcpu_lock, flags);
    pcpu_balance_free(false, &flags);
    pcpu_reclaim_populated(&flags);
    pcpu_balance_populated(&flags);
    pcpu_balance_free(true, &flags);
    spin_unlock_irqrestore(&pcpu_lock, flags);
    mutex_unlock(&pcpu_alloc_mutex);
}

void pcpu_schedule_balance_work(void)
{
    if (pcpu_async_enabled)
        schedule_work(&pcpu_balance_work);
}

bool pcpu_should_reclaim_chunk(struct pcpu_chunk *chunk)
{
    if (chunk == pcpu_first_chunk || chunk == pcpu_reserved_chunk)
        return false;
    // An isolated chunk that got empty pages back goes to depopulation
    // again; otherwise only a chunk with a quarter of its pages empty, and
    // only while the reserve does not depend on it.
    return (chunk->isolated && chunk->nr_empty_pop_pages) ||
           (pcpu_nr_empty_pop_pages > PCPU_EMPTY_POP_PAGES_HIGH + chunk->nr_empty_pop_pages &&
            chunk->nr_empty_pop_pages >= chunk->nr_pages / 4);
}

void pcpu_isolate_chunk(struct pcpu_chunk *chunk)
{
    if (!chunk->isolated) {
        chunk->isolated = true;
        pcpu_nr_empty_pop_pages -= chunk->nr_empty_pop_pages;
    }
    list_move(&chunk->list, &pcpu_chunk_lists[pcpu_to_depopulate_slot]);
}
