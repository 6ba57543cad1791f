// Per-CPU areas at start-up: the layout of one unit per possible CPU in
// boot memory, each with a copy of the static per-CPU section, and the
// reserved and first chunks built around it.
#include "percpu_internal.h"

#include <norix/bitmap.h>
#include <norix/bitops.h>
#include <norix/bug.h>
#include <norix/cpumask.h>
#include <norix/err.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/memblock.h>
#include <norix/mm.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/vmalloc.h>

#ifndef offset_in_page
#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
#endif

extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];

void *pcpu_base_addr;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;

struct pcpu_group_info {
    int nr_units;
    unsigned long base_offset;
    unsigned int *cpu_map;
};

struct pcpu_alloc_info {
    size_t static_size;
    size_t reserved_size;
    size_t dyn_size;
    size_t unit_size;
    size_t atom_size;
    size_t alloc_size;
    size_t __ai_size;
    int nr_groups;
    struct pcpu_group_info groups[];
};

typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);
typedef int(pcpu_fc_cpu_to_node_fn_t)(int cpu);

namespace {

constexpr unsigned int no_cpu = NR_CPUS;

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
    size_t base_size = ALIGN(sizeof(struct pcpu_alloc_info) + nr_groups * sizeof(struct pcpu_group_info),
                             alignof(unsigned int));
    size_t ai_size = PFN_ALIGN(base_size + nr_units * sizeof(unsigned int));
    void *ptr = memblock_alloc(ai_size, PAGE_SIZE);
    if (!ptr)
        return nullptr;
    struct pcpu_alloc_info *ai = static_cast<struct pcpu_alloc_info *>(ptr);
    unsigned int *map = reinterpret_cast<unsigned int *>((char *)ptr + base_size);
    ai->groups[0].cpu_map = map;
    for (int unit = 0; unit < nr_units; unit++)
        map[unit] = no_cpu;
    ai->nr_groups = nr_groups;
    ai->__ai_size = ai_size;
    return ai;
}

void pcpu_free_alloc_info(struct pcpu_alloc_info *ai) { memblock_free(ai, ai->__ai_size); }

int decimal_width(int v)
{
    int w = 1;
    while (v >= 10) {
        v /= 10;
        w++;
    }
    return w;
}

} // namespace

void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
    int group_width = decimal_width(ai->nr_groups);
    int cpu_width = min(decimal_width(num_possible_cpus()), 8);
    char empty_str[9] = "--------";
    empty_str[cpu_width] = '\0';
    int upa = ai->alloc_size / ai->unit_size;
    int width = upa * (cpu_width + 1) + group_width + 3;
    int apl = 1;
    int fit = max(60 / width, 1);
    while (apl * 2 <= fit)
        apl *= 2;

    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size,
           ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
    int alloc = 0;
    for (int group = 0; group < ai->nr_groups; group++) {
        const struct pcpu_group_info *gi = &ai->groups[group];
        BUG_ON(gi->nr_units % upa);
        for (int alloc_end = alloc + gi->nr_units / upa, unit = 0; alloc < alloc_end; alloc++) {
            if (!(alloc % apl)) {
                pr_cont("\n");
                printk("%spcpu-alloc: ", lvl);
            }
            pr_cont("[%0*d] ", group_width, group);
            for (int unit_end = unit + upa; unit < unit_end; unit++) {
                if (gi->cpu_map[unit] != no_cpu)
                    pr_cont("%0*d ", cpu_width, gi->cpu_map[unit]);
                else
                    pr_cont("%s ", empty_str);
            }
        }
    }
    pr_cont("\n");
}

namespace {

// The first chunk covers a region of the embedded units; the parts of its
// pages before and after the region are marked allocated for good.
struct pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size)
{
    unsigned long aligned_addr = tmp_addr & PAGE_MASK;
    int start_offset = tmp_addr - aligned_addr;
    int region_size = ALIGN(start_offset + map_size, (int)PAGE_SIZE);

    size_t alloc_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(region_size >> PAGE_SHIFT) * sizeof(unsigned long);
    struct pcpu_chunk *chunk = static_cast<struct pcpu_chunk *>(memblock_alloc(alloc_size, 64));
    if (!chunk)
        panic("%s: Failed to allocate %zu bytes\n", __func__, alloc_size);

    INIT_LIST_HEAD(&chunk->list);
    chunk->base_addr = (void *)aligned_addr;
    chunk->start_offset = start_offset;
    chunk->end_offset = region_size - chunk->start_offset - map_size;
    chunk->nr_pages = region_size >> PAGE_SHIFT;
    int region_bits = pcpu_chunk_map_bits(chunk);

    alloc_size = BITS_TO_LONGS(region_bits) * sizeof(chunk->alloc_map[0]);
    chunk->alloc_map = static_cast<unsigned long *>(memblock_alloc(alloc_size, 64));
    if (!chunk->alloc_map)
        panic("%s: Failed to allocate %zu bytes\n", __func__, alloc_size);
    alloc_size = BITS_TO_LONGS(region_bits + 1) * sizeof(chunk->bound_map[0]);
    chunk->bound_map = static_cast<unsigned long *>(memblock_alloc(alloc_size, 64));
    if (!chunk->bound_map)
        panic("%s: Failed to allocate %zu bytes\n", __func__, alloc_size);
    alloc_size = chunk->nr_pages * sizeof(chunk->md_blocks[0]);
    chunk->md_blocks = static_cast<struct pcpu_block_md *>(memblock_alloc(alloc_size, 64));
    if (!chunk->md_blocks)
        panic("%s: Failed to allocate %zu bytes\n", __func__, alloc_size);

    pcpu_init_md_blocks(chunk);
    chunk->immutable = true;
    bitmap_fill(chunk->populated, chunk->nr_pages);
    chunk->nr_populated = chunk->nr_pages;
    chunk->nr_empty_pop_pages = chunk->nr_pages;
    chunk->free_bytes = map_size;

    if (chunk->start_offset) {
        int offset_bits = chunk->start_offset / PCPU_MIN_ALLOC_SIZE;
        bitmap_set(chunk->alloc_map, 0, offset_bits);
        __set_bit(0, chunk->bound_map);
        __set_bit(offset_bits, chunk->bound_map);
        chunk->chunk_md.first_free = offset_bits;
        pcpu_block_update_hint_alloc(chunk, 0, offset_bits);
    }
    if (chunk->end_offset) {
        int offset_bits = chunk->end_offset / PCPU_MIN_ALLOC_SIZE;
        bitmap_set(chunk->alloc_map, region_bits - offset_bits, offset_bits);
        __set_bit((start_offset + map_size) / PCPU_MIN_ALLOC_SIZE, chunk->bound_map);
        __set_bit(region_bits, chunk->bound_map);
        pcpu_block_update_hint_alloc(chunk, region_bits - offset_bits, offset_bits);
    }
    return chunk;
}

} // namespace

void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
    size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    const char *fail = nullptr;

#define PCPU_SETUP_BUG_ON(cond)  \
    do {                         \
        if (unlikely(cond)) {    \
            fail = #cond;        \
            goto setup_fail;     \
        }                        \
    } while (0)

    PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
    PCPU_SETUP_BUG_ON(!ai->static_size);
    PCPU_SETUP_BUG_ON(!base_addr);
    PCPU_SETUP_BUG_ON(offset_in_page(base_addr));
    PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
    PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size));
    PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
    PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
    PCPU_SETUP_BUG_ON(!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE));

    {
        size_t sz = ai->nr_groups * sizeof(unsigned long);
        unsigned long *group_offsets = static_cast<unsigned long *>(memblock_alloc(sz, 64));
        if (!group_offsets)
            panic("%s: Failed to allocate %zu bytes\n", __func__, sz);
        sz = ai->nr_groups * sizeof(size_t);
        size_t *group_sizes = static_cast<size_t *>(memblock_alloc(sz, 64));
        if (!group_sizes)
            panic("%s: Failed to allocate %zu bytes\n", __func__, sz);
        sz = nr_cpu_ids * sizeof(int);
        int *unit_map = static_cast<int *>(memblock_alloc(sz, 64));
        if (!unit_map)
            panic("%s: Failed to allocate %zu bytes\n", __func__, sz);
        sz = nr_cpu_ids * sizeof(unsigned long);
        unsigned long *unit_off = static_cast<unsigned long *>(memblock_alloc(sz, 64));
        if (!unit_off)
            panic("%s: Failed to allocate %zu bytes\n", __func__, sz);

        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
            unit_map[cpu] = -1;
        pcpu_low_unit_cpu = no_cpu;
        pcpu_high_unit_cpu = no_cpu;

        int unit = 0;
        for (int group = 0; group < ai->nr_groups; group++, unit += ai->groups[group - 1].nr_units) {
            const struct pcpu_group_info *gi = &ai->groups[group];
            group_offsets[group] = gi->base_offset;
            group_sizes[group] = gi->nr_units * ai->unit_size;
            for (int i = 0; i < gi->nr_units; i++) {
                unsigned int cpu = gi->cpu_map[i];
                if (cpu == no_cpu)
                    continue;
                PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids);
                PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
                PCPU_SETUP_BUG_ON(unit_map[cpu] != -1);
                unit_map[cpu] = unit + i;
                unit_off[cpu] = gi->base_offset + i * ai->unit_size;
                if (pcpu_low_unit_cpu == no_cpu || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
                    pcpu_low_unit_cpu = cpu;
                if (pcpu_high_unit_cpu == no_cpu || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
                    pcpu_high_unit_cpu = cpu;
            }
        }
        pcpu_nr_units = unit;
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
            if (cpu_possible(cpu))
                PCPU_SETUP_BUG_ON(unit_map[cpu] == -1);

        pcpu_dump_alloc_info(KERN_DEBUG, ai);

        pcpu_nr_groups = ai->nr_groups;
        pcpu_group_offsets = group_offsets;
        pcpu_group_sizes = group_sizes;
        pcpu_unit_map = unit_map;
        pcpu_unit_offsets = unit_off;
        pcpu_unit_pages = ai->unit_size >> PAGE_SHIFT;
        pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
        pcpu_atom_size = ai->atom_size;
        pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

        int s = max(fls(pcpu_unit_size) - PCPU_MIN_ALLOC_SHIFT - 1, 1);
        pcpu_sidelined_slot = s + 1;
        pcpu_free_slot = s + 2;
        pcpu_to_depopulate_slot = s + 3;
        pcpu_nr_slots = s + 4;
        sz = pcpu_nr_slots * sizeof(pcpu_chunk_lists[0]);
        pcpu_chunk_lists = static_cast<struct list_head *>(memblock_alloc(sz, 64));
        if (!pcpu_chunk_lists)
            panic("%s: Failed to allocate %zu bytes\n", __func__, sz);
        for (int i = 0; i < pcpu_nr_slots; i++)
            INIT_LIST_HEAD(&pcpu_chunk_lists[i]);

        // The static region keeps whole 4-byte units; the dynamic region
        // gives up what the rounding took.
        size_t static_size = ALIGN(ai->static_size, (size_t)PCPU_MIN_ALLOC_SIZE);
        size_t dyn_size = ai->dyn_size - (static_size - ai->static_size);
        unsigned long tmp_addr = (unsigned long)base_addr + static_size;
        if (ai->reserved_size)
            pcpu_reserved_chunk = pcpu_alloc_first_chunk(tmp_addr, ai->reserved_size);
        tmp_addr = (unsigned long)base_addr + static_size + ai->reserved_size;
        pcpu_first_chunk = pcpu_alloc_first_chunk(tmp_addr, dyn_size);

        pcpu_nr_empty_pop_pages = pcpu_first_chunk->nr_empty_pop_pages;
        pcpu_chunk_relocate(pcpu_first_chunk, -1);
        pcpu_nr_populated += PFN_DOWN(size_sum);
        pcpu_base_addr = base_addr;
        return;
    }

setup_fail:
    pr_emerg("percpu: failed to initialize, %s\n", fail);
    pr_emerg("percpu: cpu_possible_mask=%*pb\n", (int)nr_cpu_ids, cpumask_bits(cpu_possible_mask));
    pcpu_dump_alloc_info(KERN_EMERG, ai);
    BUG();
#undef PCPU_SETUP_BUG_ON
}

namespace {

struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
                                              pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
    static int group_map[NR_CPUS];
    static int group_cnt[NR_CPUS];
    const size_t static_size = __per_cpu_end - __per_cpu_start;
    int nr_groups = 1, nr_units = 0;

    memset(group_map, 0, sizeof(group_map));
    memset(group_cnt, 0, sizeof(group_cnt));

    size_t size_sum = PFN_ALIGN(static_size + reserved_size + max(dyn_size, (size_t)PERCPU_DYNAMIC_EARLY_SIZE));
    dyn_size = size_sum - static_size - reserved_size;

    size_t min_unit_size = max(size_sum, (size_t)PCPU_MIN_UNIT_SIZE);
    size_t alloc_size = ALIGN(min_unit_size, atom_size);
    int upa = alloc_size / min_unit_size;
    while (alloc_size % upa || (offset_in_page(alloc_size / upa)))
        upa--;
    int max_upa = upa;

    // Group CPUs that are local to each other.
    unsigned int cpu, tcpu;
    for_each_possible_cpu(cpu) {
        int group = 0;
    next_group:
        for_each_possible_cpu(tcpu) {
            if (cpu == tcpu)
                break;
            if (group_map[tcpu] == group && cpu_distance_fn &&
                (cpu_distance_fn(cpu, tcpu) > 10 || cpu_distance_fn(tcpu, cpu) > 10)) {
                group++;
                nr_groups = max(nr_groups, group + 1);
                goto next_group;
            }
        }
        group_map[cpu] = group;
        group_cnt[group]++;
    }

    // Units per allocation: the fewest allocations that waste at most a
    // third of the units.
    int last_allocs = INT_MAX, best_upa = 0;
    for (upa = max_upa; upa; upa--) {
        int allocs = 0, wasted = 0;
        if (alloc_size % upa || (offset_in_page(alloc_size / upa)))
            continue;
        for (int group = 0; group < nr_groups; group++) {
            int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
            allocs += this_allocs;
            wasted += this_allocs * upa - group_cnt[group];
        }
        if (wasted > (int)num_possible_cpus() / 3)
            continue;
        if (allocs > last_allocs)
            break;
        last_allocs = allocs;
        best_upa = upa;
    }
    BUG_ON(!best_upa);
    upa = best_upa;

    for (int group = 0; group < nr_groups; group++)
        nr_units += roundup(group_cnt[group], upa);

    struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
    if (!ai)
        return static_cast<struct pcpu_alloc_info *>(ERR_PTR(-ENOMEM));
    unsigned int *cpu_map = ai->groups[0].cpu_map;
    for (int group = 0; group < nr_groups; group++) {
        ai->groups[group].cpu_map = cpu_map;
        cpu_map += roundup(group_cnt[group], upa);
    }

    ai->static_size = static_size;
    ai->reserved_size = reserved_size;
    ai->dyn_size = dyn_size;
    ai->unit_size = alloc_size / upa;
    ai->atom_size = atom_size;
    ai->alloc_size = alloc_size;

    unsigned int unit = 0;
    for (int group = 0; group < nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        gi->base_offset = unit * ai->unit_size;
        for_each_possible_cpu(cpu)
            if (group_map[cpu] == group)
                gi->cpu_map[gi->nr_units++] = cpu;
        gi->nr_units = roundup(gi->nr_units, upa);
        unit += gi->nr_units;
    }
    BUG_ON((int)unit != nr_units);
    return ai;
}

} // namespace

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
                           pcpu_fc_cpu_distance_fn_t *cpu_distance_fn, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
    void *base = (void *)ULONG_MAX;
    int rc = 0;
    struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
    if (IS_ERR(ai))
        return PTR_ERR(ai);

    size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    size_t areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));
    void **areas = static_cast<void **>(memblock_alloc(areas_size, PAGE_SIZE));
    if (!areas) {
        rc = -ENOMEM;
        goto out_free;
    }

    {
        int highest_group = 0;
        for (int group = 0; group < ai->nr_groups; group++) {
            struct pcpu_group_info *gi = &ai->groups[group];
            unsigned int cpu = NR_CPUS;
            for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
                cpu = gi->cpu_map[i];
            BUG_ON(cpu == NR_CPUS);
            void *ptr = memblock_alloc_try_nid(gi->nr_units * ai->unit_size, atom_size, MEMBLOCK_LOW_LIMIT,
                                               MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
            if (!ptr) {
                rc = -ENOMEM;
                goto out_free_areas;
            }
            areas[group] = ptr;
            base = min(ptr, base);
            if (ptr > areas[highest_group])
                highest_group = group;
        }
        unsigned long max_distance = (char *)areas[highest_group] - (char *)base;
        max_distance += ai->unit_size * ai->groups[highest_group].nr_units;
        unsigned long vm_size = VMALLOC_END - VMALLOC_START;
        if (max_distance > vm_size * 3 / 4)
            pr_warn("percpu: max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance, vm_size);

        for (int group = 0; group < ai->nr_groups; group++) {
            struct pcpu_group_info *gi = &ai->groups[group];
            char *ptr = static_cast<char *>(areas[group]);
            for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
                if (gi->cpu_map[i] == NR_CPUS) {
                    memblock_free(ptr, ai->unit_size);
                    continue;
                }
                memcpy(ptr, __per_cpu_load, ai->static_size);
                if (ai->unit_size > size_sum)
                    memblock_free(ptr + size_sum, ai->unit_size - size_sum);
            }
        }
        for (int group = 0; group < ai->nr_groups; group++)
            ai->groups[group].base_offset = (char *)areas[group] - (char *)base;

        pr_info("percpu: Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", PFN_DOWN(size_sum), ai->static_size,
                ai->reserved_size, ai->dyn_size, ai->unit_size);
        pcpu_setup_first_chunk(ai, base);
        goto out_free;
    }

out_free_areas:
    for (int group = 0; group < ai->nr_groups; group++)
        if (areas[group])
            memblock_free(areas[group], ai->groups[group].nr_units * ai->unit_size);
out_free:
    pcpu_free_alloc_info(ai);
    if (areas)
        memblock_free(areas, areas_size);
    return rc;
}

void setup_per_cpu_areas(void)
{
    int rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, nullptr, nullptr);
    if (rc < 0)
        panic("Failed to initialize percpu areas.");
    unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        __per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}

static int percpu_alloc_setup(char *str)
{
    if (!str)
        return -EINVAL;
    pr_warn("percpu: unknown allocator %s specified\n", str);
    return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);
