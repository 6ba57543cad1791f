// The standard resources of the machine: every RAM bank as "System RAM"
// in the I/O-memory tree, with the kernel's code and data nested inside.
#include <asm/setup.h>
#include <asm/memory.h>
#include <asm/mach/arch.h>
#include <norix/ioport.h>
#include <norix/memblock.h>
#include <norix/sections.h>
#include <norix/panic.h>
#include <norix/init.h>
#include <norix/kernel.h>

extern long long arch_phys_to_idmap_offset;

static struct resource kernel_code = {
    .name = "Kernel code",
    .flags = IORES_SYSTEM_RAM | IORES_BUSY,
};

static struct resource kernel_data = {
    .name = "Kernel data",
    .flags = IORES_SYSTEM_RAM | IORES_BUSY,
};

static struct resource *alloc_resource(void)
{
    auto *res = static_cast<struct resource *>(memblock_alloc(sizeof(struct resource), alignof(struct resource)));
    if (!res)
        panic("%s: Failed to allocate %zu bytes", "request_standard_resources", sizeof(struct resource));
    return res;
}

// Requests ignore their result: a bank that overlaps another is left out.
void __init request_standard_resources(const struct machine_desc *mdesc)
{
    phys_addr_t start, end, res_end;
    struct resource *res;
    u64 i;

    kernel_code.start = __pa_symbol(_text);
    kernel_code.end = __pa_symbol(__init_begin - 1);
    kernel_data.start = __pa_symbol(_sdata);
    kernel_data.end = __pa_symbol(_end - 1);

    for_each_mem_range(i, &start, &end) {
        res_end = end - 1;
        // The identity-map alias of RAM, where the platform has one.
        if (arch_phys_to_idmap_offset) {
            unsigned long long boot_alias_start = (unsigned long long)start + (unsigned long long)arch_phys_to_idmap_offset;
            if (boot_alias_start <= (phys_addr_t)~0) {
                res = alloc_resource();
                res->name = "System RAM (boot alias)";
                res->start = (resource_size_t)boot_alias_start;
                res->end = (resource_size_t)(res_end + arch_phys_to_idmap_offset);
                res->flags = IORES_TYPE_MEM | IORES_BUSY;
                (void)request_resource(&iomem_resource, res);
            }
        }
        res = alloc_resource();
        res->name = "System RAM";
        res->start = start;
        res->end = res_end;
        res->flags = IORES_SYSTEM_RAM | IORES_BUSY;
        (void)request_resource(&iomem_resource, res);

        if (kernel_code.start >= res->start && kernel_code.end <= res->end)
            (void)request_resource(res, &kernel_code);
        if (kernel_data.start >= res->start && kernel_data.end <= res->end)
            (void)request_resource(res, &kernel_data);
    }
    // The machine names no video RAM and no legacy port ranges here.
}
