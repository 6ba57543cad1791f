// Boot memory regions: two sorted tables of physical ranges ("memory", the
// RAM the machine has, and "reserved", what is in use) and a first-fit
// allocator over their difference, used until the page allocator is up.
#include <norix/memblock.h>
#include <norix/kernel.h>
#include <norix/init.h>
#include <norix/string.h>
#include <norix/slab.h>
#include <norix/sprintf.h>
#include <norix/mm.h>
#include <asm/memory.h>

static struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
static struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS];

struct memblock memblock = {
    .bottom_up = false,
    .current_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = { .cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0,
                .regions = memblock_memory_init_regions, .name = "memory" },
    .reserved = { .cnt = 1, .max = INIT_MEMBLOCK_RESERVED_REGIONS, .total_size = 0,
                  .regions = memblock_reserved_init_regions, .name = "reserved" },
};

static struct memblock_type *const memblock_memory = &memblock.memory;

int memblock_debug;
static bool system_has_some_mirror;
static int memblock_can_resize;
static int memblock_memory_in_slab;
static int memblock_reserved_in_slab;
static int reset_managed_pages_done;

#define memblock_dbg(fmt, ...)                     \
    do {                                           \
        if (memblock_debug)                        \
            pr_info(fmt, ##__VA_ARGS__);           \
    } while (0)

#define CALLER (__builtin_return_address(0))

static enum memblock_flags choose_memblock_flags(void)
{
    return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

// Cut the size so that base + size does not wrap past the top of the
// 32-bit physical space.
static inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
    return *size = min(*size, (phys_addr_t)~(phys_addr_t)0 - base);
}

bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2, phys_addr_t size2)
{
    return (base1 < (base2 + size2)) && (base2 < (base1 + size1));
}

bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
    memblock_cap_size(base, &size);
    for (unsigned long i = 0; i < type->cnt; i++)
        if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
            return true;
    return false;
}

static void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
    type->total_size -= type->regions[r].size;
    memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
    type->cnt--;

    if (type->cnt == 0) {
        WARN_ON(type->total_size != 0);
        type->cnt = 1;
        type->regions[0].base = 0;
        type->regions[0].size = 0;
        type->regions[0].flags = MEMBLOCK_NONE;
    }
}

static void memblock_insert_region(struct memblock_type *type, int idx, phys_addr_t base, phys_addr_t size,
                                   int nid, enum memblock_flags flags)
{
    struct memblock_region *rgn = &type->regions[idx];

    BUG_ON(type->cnt >= type->max);
    memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
    rgn->base = base;
    rgn->size = size;
    rgn->flags = flags;
    type->cnt++;
    type->total_size += size;
}

static void memblock_merge_regions(struct memblock_type *type, unsigned long start_rgn, unsigned long end_rgn)
{
    unsigned long i = 0;

    if (start_rgn)
        i = start_rgn - 1;
    end_rgn = min(end_rgn, type->cnt - 1);
    while (i < end_rgn) {
        struct memblock_region *cur = &type->regions[i];
        struct memblock_region *next = &type->regions[i + 1];

        if (cur->base + cur->size != next->base || cur->flags != next->flags) {
            BUG_ON(cur->base + cur->size > next->base);
            i++;
            continue;
        }
        cur->size += next->size;
        memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
        type->cnt--;
        end_rgn--;
    }
}

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                        int nid, enum memblock_flags flags)
{
    phys_addr_t this_start, this_end, cand;
    u64 i;

    if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
        end = memblock.current_limit;
    // The first page is never handed out: address 0 means failure.
    start = max(start, (phys_addr_t)PAGE_SIZE);
    end = max(start, end);

    if (memblock_bottom_up()) {
        for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
            this_start = clamp(this_start, start, end);
            this_end = clamp(this_end, start, end);
            cand = ALIGN(this_start, align);
            if (cand < this_end && this_end - cand >= size)
                return cand;
        }
    } else {
        for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
            this_start = clamp(this_start, start, end);
            this_end = clamp(this_end, start, end);
            if (this_end < size)
                continue;
            cand = ALIGN_DOWN(this_end - size, align);
            if (cand >= this_start)
                return cand;
        }
    }
    return 0;
}

static phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                          phys_addr_t align)
{
    enum memblock_flags flags = choose_memblock_flags();
    phys_addr_t ret;

again:
    ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
    if (!ret && (flags & MEMBLOCK_MIRROR)) {
        pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
        flags = (enum memblock_flags)(flags & ~MEMBLOCK_MIRROR);
        goto again;
    }
    return ret;
}

static int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
                                 phys_addr_t new_area_size)
{
    struct memblock_region *new_array, *old_array;
    phys_addr_t old_alloc_size, new_alloc_size;
    phys_addr_t old_size, new_size, addr = 0, new_end;
    bool use_slab = slab_is_available();
    int *in_slab;

    if (!memblock_can_resize)
        return -1;

    old_size = type->max * sizeof(struct memblock_region);
    new_size = old_size << 1;
    // Whole pages, so that the array can later be given back in one piece.
    old_alloc_size = PAGE_ALIGN(old_size);
    new_alloc_size = PAGE_ALIGN(new_size);

    in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;

    if (use_slab) {
        new_array = (struct memblock_region *)kmalloc(new_size, GFP_KERNEL);
        addr = new_array ? __pa(new_array) : 0;
    } else {
        // The new array must not land on the range about to be reserved.
        if (type != &memblock.reserved)
            new_area_start = new_area_size = 0;
        addr = memblock_find_in_range(new_area_start + new_area_size, memblock.current_limit, new_alloc_size,
                                      PAGE_SIZE);
        if (!addr && new_area_size)
            addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit), new_alloc_size,
                                          PAGE_SIZE);
        new_array = addr ? (struct memblock_region *)__va(addr) : nullptr;
    }
    if (!addr) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
               (long)type->max, (long)type->max * 2);
        return -1;
    }

    new_end = addr + new_size - 1;
    memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name, (long)type->max * 2, &addr,
                 &new_end);

    memcpy(new_array, type->regions, old_size);
    memset(new_array + type->max, 0, old_size);
    old_array = type->regions;
    type->regions = new_array;
    type->max <<= 1;

    if (*in_slab)
        kfree(old_array);
    else if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
        memblock_free(old_array, old_alloc_size);

    if (!use_slab)
        BUG_ON(memblock_reserve(addr, new_alloc_size));

    *in_slab = use_slab;
    return 0;
}

static int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
                              enum memblock_flags flags)
{
    bool insert = false;
    phys_addr_t obase = base;
    phys_addr_t end = base + memblock_cap_size(base, &size);
    int idx, nr_new, start_rgn = -1, end_rgn = 0;
    struct memblock_region *rgn;

    if (!size)
        return 0;

    if (type->regions[0].size == 0) {
        WARN_ON(type->cnt != 1 || type->total_size);
        type->regions[0].base = base;
        type->regions[0].size = size;
        type->regions[0].flags = flags;
        type->total_size = size;
        return 0;
    }

    // With room for the worst case (every region split around a gap) the
    // counting pass can be skipped.
    if (type->cnt * 2 + 1 <= type->max)
        insert = true;

repeat:
    base = obase;
    nr_new = 0;

    for (idx = 0; idx < (int)type->cnt; idx++) {
        rgn = &type->regions[idx];
        phys_addr_t rbase = rgn->base;
        phys_addr_t rend = rbase + rgn->size;

        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        if (rbase > base) {
            WARN_ON(flags != rgn->flags);
            nr_new++;
            if (insert) {
                if (start_rgn == -1)
                    start_rgn = idx;
                end_rgn = idx + 1;
                memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
            }
        }
        base = min(rend, end);
    }

    if (base < end) {
        nr_new++;
        if (insert) {
            if (start_rgn == -1)
                start_rgn = idx;
            end_rgn = idx + 1;
            memblock_insert_region(type, idx, base, end - base, nid, flags);
        }
    }

    if (!nr_new)
        return 0;

    if (!insert) {
        while (type->cnt + nr_new > type->max)
            if (memblock_double_array(type, obase, size) < 0)
                return -ENOMEM;
        insert = true;
        goto repeat;
    }
    memblock_merge_regions(type, start_rgn, end_rgn);
    return 0;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &base, &end, nid, flags, CALLER);
    return memblock_add_range(&memblock.memory, base, size, nid, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, CALLER);
    return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, CALLER);
    return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

static int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
                                  int *start_rgn, int *end_rgn)
{
    phys_addr_t end = base + memblock_cap_size(base, &size);
    int idx;
    struct memblock_region *rgn;

    *start_rgn = *end_rgn = 0;
    if (!size)
        return 0;

    while (type->cnt + 2 > type->max)
        if (memblock_double_array(type, base, size) < 0)
            return -ENOMEM;

    for (idx = 0; idx < (int)type->cnt; idx++) {
        rgn = &type->regions[idx];
        phys_addr_t rbase = rgn->base;
        phys_addr_t rend = rbase + rgn->size;

        if (rbase >= end)
            break;
        if (rend <= base)
            continue;

        if (rbase < base) {
            // The lower part goes in front; the walk continues with the upper.
            rgn->base = base;
            rgn->size -= base - rbase;
            type->total_size -= base - rbase;
            memblock_insert_region(type, idx, rbase, base - rbase, 0, rgn->flags);
        } else if (rend > end) {
            // The part below the end goes in front and is looked at again.
            rgn->base = end;
            rgn->size -= end - rbase;
            type->total_size -= end - rbase;
            memblock_insert_region(type, idx--, rbase, end - rbase, 0, rgn->flags);
        } else {
            if (!*end_rgn)
                *start_rgn = idx;
            *end_rgn = idx + 1;
        }
    }
    return 0;
}

static int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

    if (ret)
        return ret;
    for (int i = end_rgn - 1; i >= start_rgn; i--)
        memblock_remove_region(type, i);
    return 0;
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, CALLER);
    return memblock_remove_range(&memblock.memory, base, size);
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, CALLER);
    return memblock_remove_range(&memblock.reserved, base, size);
}

void memblock_free(void *ptr, size_t size)
{
    if (ptr)
        memblock_phys_free(__pa(ptr), size);
}

static int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, int set, int flag)
{
    struct memblock_type *type = &memblock.memory;
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);

    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++) {
        struct memblock_region *r = &type->regions[i];
        r->flags = (enum memblock_flags)(set ? (r->flags | flag) : (r->flags & ~flag));
    }
    memblock_merge_regions(type, start_rgn, end_rgn);
    return 0;
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, 1, MEMBLOCK_HOTPLUG);
}

int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, 0, MEMBLOCK_HOTPLUG);
}

int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
    if (!mirrored_kernelcore)
        return 0;
    system_has_some_mirror = true;
    return memblock_setclr_flag(base, size, 1, MEMBLOCK_MIRROR);
}

int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, 1, MEMBLOCK_NOMAP);
}

int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, 0, MEMBLOCK_NOMAP);
}

int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid)
{
    return 0;
}

void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit(void) { return memblock.current_limit; }
void memblock_allow_resize(void) { memblock_can_resize = 1; }

static bool should_skip_region(struct memblock_type *type, struct memblock_region *m, int nid, int flags)
{
    // Only RAM regions carry node and attribute rules.
    if (type != memblock_memory)
        return false;
    if (nid != NUMA_NO_NODE && nid != 0)
        return true;
    if ((flags & MEMBLOCK_MIRROR) && !memblock_is_mirror(m))
        return true;
    if (!(flags & MEMBLOCK_NOMAP) && memblock_is_nomap(m))
        return true;
    if (!(flags & MEMBLOCK_DRIVER_MANAGED) && memblock_is_driver_managed(m))
        return true;
    return false;
}

void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
                      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
    u64 idx_a = *idx & 0xffffffff;
    u64 idx_b = *idx >> 32;

    if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
        nid = NUMA_NO_NODE;

    for (; idx_a < type_a->cnt; idx_a++) {
        struct memblock_region *m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base;
        phys_addr_t m_end = m->base + m->size;

        if (should_skip_region(type_a, m, nid, flags))
            continue;

        if (!type_b) {
            if (out_start)
                *out_start = m_start;
            if (out_end)
                *out_end = m_end;
            if (out_nid)
                *out_nid = 0;
            idx_a++;
            *idx = (u32)idx_a | (idx_b << 32);
            return;
        }

        for (; idx_b < type_b->cnt + 1; idx_b++) {
            struct memblock_region *r = &type_b->regions[idx_b];
            phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
            phys_addr_t r_end = idx_b < type_b->cnt ? r->base : (phys_addr_t)~(phys_addr_t)0;

            if (r_start >= m_end)
                break;
            if (m_start < r_end) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = 0;
                if (m_end <= r_end)
                    idx_a++;
                else
                    idx_b++;
                *idx = (u32)idx_a | (idx_b << 32);
                return;
            }
        }
    }
    *idx = ULLONG_MAX;
}

void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
                          struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                          int *out_nid)
{
    int idx_a = *idx & 0xffffffff;
    int idx_b = *idx >> 32;

    if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
        nid = NUMA_NO_NODE;

    if (*idx == ULLONG_MAX) {
        idx_a = type_a->cnt - 1;
        idx_b = type_b ? type_b->cnt : 0;
    }

    for (; idx_a >= 0; idx_a--) {
        struct memblock_region *m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base;
        phys_addr_t m_end = m->base + m->size;

        if (should_skip_region(type_a, m, nid, flags))
            continue;

        if (!type_b) {
            if (out_start)
                *out_start = m_start;
            if (out_end)
                *out_end = m_end;
            if (out_nid)
                *out_nid = 0;
            idx_a--;
            *idx = (u32)idx_a | ((u64)(u32)idx_b << 32);
            return;
        }

        for (; idx_b >= 0; idx_b--) {
            struct memblock_region *r = &type_b->regions[idx_b];
            phys_addr_t r_start = idx_b ? r[-1].base + r[-1].size : 0;
            phys_addr_t r_end = idx_b < (int)type_b->cnt ? r->base : (phys_addr_t)~(phys_addr_t)0;

            if (r_end <= m_start)
                break;
            if (m_end > r_start) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = 0;
                if (m_start >= r_start)
                    idx_a--;
                else
                    idx_b--;
                *idx = (u32)idx_a | ((u64)(u32)idx_b << 32);
                return;
            }
        }
    }
    *idx = ULLONG_MAX;
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                          int *out_nid)
{
    struct memblock_type *type = &memblock.memory;
    struct memblock_region *r = nullptr;

    while (++*idx < (int)type->cnt) {
        r = &type->regions[*idx];
        if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
            continue;
        if (nid == MAX_NUMNODES || nid == 0)
            break;
    }
    if (*idx >= (int)type->cnt) {
        *idx = -1;
        return;
    }
    if (out_start_pfn)
        *out_start_pfn = PFN_UP(r->base);
    if (out_end_pfn)
        *out_end_pfn = PFN_DOWN(r->base + r->size);
    if (out_nid)
        *out_nid = 0;
}

phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid, bool exact_nid)
{
    enum memblock_flags flags = choose_memblock_flags();
    phys_addr_t found;

    if (WARN_ONCE(nid == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
        nid = NUMA_NO_NODE;

    if (!align) {
        dump_stack();
        align = 64;
    }

again:
    found = memblock_find_in_range_node(size, align, start, end, nid, flags);
    if (found && !memblock_reserve(found, size))
        return found;

    if (nid != NUMA_NO_NODE && !exact_nid) {
        found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
        if (found && !memblock_reserve(found, size))
            return found;
    }

    if (flags & MEMBLOCK_MIRROR) {
        flags = (enum memblock_flags)(flags & ~MEMBLOCK_MIRROR);
        pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
        goto again;
    }
    return 0;
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
    memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__, (u64)size, (u64)align,
                 &start, &end, CALLER);
    return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

static void *memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                     phys_addr_t max_addr, int nid, bool exact_nid)
{
    phys_addr_t alloc;

    if (WARN_ON_ONCE(slab_is_available()))
        return kmalloc(size, GFP_NOWAIT | __GFP_ZERO);

    if (max_addr > memblock.current_limit)
        max_addr = memblock.current_limit;

    alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
    if (!alloc && min_addr)
        alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
    if (!alloc)
        return nullptr;
    return phys_to_virt(alloc);
}

void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, (u64)size,
                 (u64)align, nid, &min_addr, &max_addr, CALLER);
    return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, (u64)size,
                 (u64)align, nid, &min_addr, &max_addr, CALLER);
    return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                             int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__, (u64)size,
                 (u64)align, nid, &min_addr, &max_addr, CALLER);
    void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
    if (ptr)
        memset(ptr, 0, size);
    return ptr;
}

phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size(void) { return memblock.reserved.total_size; }
phys_addr_t memblock_start_of_DRAM(void) { return memblock.memory.regions[0].base; }

phys_addr_t memblock_end_of_DRAM(void)
{
    int idx = memblock.memory.cnt - 1;
    return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size;
}

static phys_addr_t __find_max_addr(phys_addr_t limit)
{
    phys_addr_t max_addr = (phys_addr_t)~(phys_addr_t)0;
    struct memblock_region *r;

    for_each_mem_region(r) {
        if (limit <= r->size) {
            max_addr = r->base + limit;
            break;
        }
        limit -= r->size;
    }
    return max_addr;
}

void memblock_enforce_memory_limit(phys_addr_t limit)
{
    phys_addr_t max_addr;

    if (!limit)
        return;
    max_addr = __find_max_addr(limit);
    if (max_addr == (phys_addr_t)~(phys_addr_t)0)
        return;
    memblock_remove_range(&memblock.memory, max_addr, (phys_addr_t)~(phys_addr_t)0);
    memblock_remove_range(&memblock.reserved, max_addr, (phys_addr_t)~(phys_addr_t)0);
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
    int start_rgn, end_rgn;
    int i, ret;

    if (!size)
        return;
    if (!memblock_memory->total_size) {
        pr_warn("%s: No memory registered yet\n", __func__);
        return;
    }
    ret = memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn);
    if (ret)
        return;

    for (i = memblock.memory.cnt - 1; i >= end_rgn; i--)
        if (!memblock_is_nomap(&memblock.memory.regions[i]))
            memblock_remove_region(&memblock.memory, i);
    for (i = start_rgn - 1; i >= 0; i--)
        if (!memblock_is_nomap(&memblock.memory.regions[i]))
            memblock_remove_region(&memblock.memory, i);

    memblock_remove_range(&memblock.reserved, 0, base);
    memblock_remove_range(&memblock.reserved, base + size, (phys_addr_t)~(phys_addr_t)0);
}

void memblock_mem_limit_remove_map(phys_addr_t limit)
{
    phys_addr_t max_addr;

    if (!limit)
        return;
    max_addr = __find_max_addr(limit);
    if (max_addr == (phys_addr_t)~(phys_addr_t)0)
        return;
    memblock_cap_memory_range(0, max_addr);
}

static int memblock_search(struct memblock_type *type, phys_addr_t addr)
{
    unsigned int left = 0, right = type->cnt;

    do {
        unsigned int mid = (right + left) / 2;

        if (addr < type->regions[mid].base)
            right = mid;
        else if (addr >= (type->regions[mid].base + type->regions[mid].size))
            left = mid + 1;
        else
            return mid;
    } while (left < right);
    return -1;
}

bool memblock_is_reserved(phys_addr_t addr) { return memblock_search(&memblock.reserved, addr) != -1; }
bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }

bool memblock_is_map_memory(phys_addr_t addr)
{
    int i = memblock_search(&memblock.memory, addr);

    if (i == -1)
        return false;
    return !memblock_is_nomap(&memblock.memory.regions[i]);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
    struct memblock_type *type = &memblock.memory;
    int mid = memblock_search(type, PFN_PHYS(pfn));

    if (mid == -1)
        return -1;
    *start_pfn = PFN_DOWN(type->regions[mid].base);
    *end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
    return 0;
}

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
    int idx = memblock_search(&memblock.memory, base);
    phys_addr_t end = base + memblock_cap_size(base, &size);

    if (idx == -1)
        return false;
    return (memblock.memory.regions[idx].base + memblock.memory.regions[idx].size) >= end;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    return memblock_overlaps_region(&memblock.reserved, base, size);
}

bool memblock_has_mirror(void) { return system_has_some_mirror; }

void memblock_trim_memory(phys_addr_t align)
{
    phys_addr_t start, end, orig_start, orig_end;
    struct memblock_region *r;

    for_each_mem_region(r) {
        orig_start = r->base;
        orig_end = r->base + r->size;
        start = round_up(orig_start, align);
        end = round_down(orig_end, align);

        if (start == orig_start && end == orig_end)
            continue;
        if (start < end) {
            memblock.memory.total_size -= r->size - (end - start);
            r->base = start;
            r->size = end - start;
        } else {
            memblock_remove_region(&memblock.memory, r - memblock.memory.regions);
            r--;
        }
    }
}

static void memblock_dump(struct memblock_type *type)
{
    pr_info(" %s.cnt  = 0x%lx\n", type->name, (unsigned long)type->cnt);
    for (unsigned long idx = 0; idx < type->cnt; idx++) {
        struct memblock_region *rgn = &type->regions[idx];
        phys_addr_t base = rgn->base, size = rgn->size, end = base + size - 1;

        pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name, (unsigned)idx, &base, &end,
                &size, "", (unsigned)rgn->flags);
    }
}

void memblock_dump_all(void)
{
    if (!memblock_debug)
        return;
    pr_info("MEMBLOCK configuration:\n");
    pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
            &memblock.reserved.total_size);
    memblock_dump(&memblock.memory);
    memblock_dump(&memblock.reserved);
}

int memblock_setup_debug(char *arg)
{
    if (arg && strstr(arg, "debug"))
        memblock_debug = 1;
    return 0;
}
early_param("memblock", memblock_setup_debug);

static const char *const flagname[] = { "HOTPLUG", "MIRROR", "NOMAP", "DRV_MNG" };

int memblock_format_region(char *buf, size_t len, struct memblock_type *type, unsigned long i)
{
    struct memblock_region *reg = &type->regions[i];
    unsigned long start = reg->base, end = reg->base + reg->size - 1;
    const char *name = "NONE";

    if (reg->flags) {
        name = "UNKNOWN";
        for (unsigned j = 0; j < ARRAY_SIZE(flagname); j++)
            if (reg->flags & (1u << j)) {
                name = flagname[j];
                break;
            }
    }
    // %pa prints a phys_addr_t as 0x and eight digits.
    return snprintf(buf, len, "%4d: 0x%08lx..0x%08lx %4d %s\n", (int)i, start & 0xffffffffUL,
                    end & 0xffffffffUL, 0, name);
}

// Hand the memory map of holes between RAM banks back to the boot allocator:
// no page there will ever need a descriptor.
static void free_memmap(unsigned long start_pfn, unsigned long end_pfn)
{
    struct page *start_pg = pfn_to_page(start_pfn);
    struct page *end_pg = pfn_to_page(end_pfn - 1) + 1;
    phys_addr_t pg = PAGE_ALIGN(__pa(start_pg));
    phys_addr_t pgend = __pa(end_pg) & PAGE_MASK;

    if (pg < pgend)
        memblock_phys_free(pg, pgend - pg);
}

static void free_unused_memmap(void)
{
    unsigned long start, end, prev_end = 0;
    int i;

    for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, nullptr) {
        start = ALIGN_DOWN(start, pageblock_nr_pages);
        if (prev_end && prev_end < start)
            free_memmap(prev_end, start);
        prev_end = ALIGN(end, pageblock_nr_pages);
    }
}

void reset_all_zones_managed_pages(void)
{
    if (reset_managed_pages_done)
        return;
    for (struct pglist_data *pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
        for (struct zone *z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++)
            atomic_long_set(&z->managed_pages, 0);
    reset_managed_pages_done = 1;
}

static void __free_pages_memory(unsigned long start, unsigned long end)
{
    while (start < end) {
        // Largest naturally aligned block at this frame; frame 0 counts as aligned to everything.
        int order = start ? min((int)MAX_ORDER, __builtin_ctzl(start)) : MAX_ORDER;

        while (start + (1UL << order) > end)
            order--;
        memblock_free_pages(pfn_to_page(start), start, order);
        start += (1UL << order);
    }
}

static unsigned long __free_memory_core(phys_addr_t start, phys_addr_t end)
{
    unsigned long start_pfn = PFN_UP(start);
    unsigned long end_pfn = min(PFN_DOWN(end), max_low_pfn);

    if (start_pfn >= end_pfn)
        return 0;
    __free_pages_memory(start_pfn, end_pfn);
    return end_pfn - start_pfn;
}

static unsigned long free_low_memory_core_early(void)
{
    unsigned long count = 0;
    phys_addr_t start, end;
    struct memblock_region *region;
    u64 i;

    memblock_clear_hotplug(0, (phys_addr_t)~(phys_addr_t)0);

    for_each_mem_region(region)
        if (memblock_is_nomap(region))
            reserve_bootmem_region(region->base, region->base + region->size, 0);
    for_each_reserved_mem_region(region)
        reserve_bootmem_region(region->base, region->base + region->size, 0);

    for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
        count += __free_memory_core(start, end);
    return count;
}

void memblock_free_all(void)
{
    free_unused_memmap();
    reset_all_zones_managed_pages();
    totalram_pages_add(free_low_memory_core_early());
}

void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;

    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, CALLER);
    for (unsigned long cursor = PFN_UP(base), stop = PFN_DOWN(base + size); cursor < stop; cursor++) {
        memblock_free_pages(pfn_to_page(cursor), cursor, 0);
        totalram_pages_inc();
    }
}
