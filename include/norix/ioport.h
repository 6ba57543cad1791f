#pragma once
// Address ranges: the trees of physical memory and I/O port space, the
// windows that devices and drivers claim in them, and busy regions.
#include <norix/types.h>

struct device;

struct resource {
    resource_size_t start;
    resource_size_t end;
    const char *name;
    unsigned long flags;
    unsigned long desc;
    struct resource *parent, *sibling, *child;
};

#define IORES_BITS 0x000000ff
#define IORES_MEM_NONPOSTED 0x00000080
#define IORES_TYPE_BITS 0x00001f00
#define IORES_TYPE_IO 0x00000100
#define IORES_TYPE_MEM 0x00000200
#define IORES_TYPE_REG 0x00000300
#define IORES_TYPE_IRQ 0x00000400
#define IORES_TYPE_DMA 0x00000800
#define IORES_TYPE_BUS 0x00001000
#define IORES_PREFETCH 0x00002000
#define IORES_SIZEALIGN 0x00040000
#define IORES_STARTALIGN 0x00080000
#define IORES_MEM_64 0x00100000
#define IORES_WINDOW 0x00200000
#define IORES_MUXED 0x00400000
#define IORES_EXT_TYPE_BITS 0x01000000
#define IORES_SYSRAM 0x01000000
#define IORES_EXCLUSIVE 0x08000000
#define IORES_DISABLED 0x10000000
#define IORES_UNSET 0x20000000
#define IORES_BUSY 0x80000000
#define IORES_SYSTEM_RAM (IORES_TYPE_MEM | IORES_SYSRAM)

// Trigger bits of an interrupt resource.
#define IORES_IRQ_HIGHEDGE (1 << 0)
#define IORES_IRQ_LOWEDGE (1 << 1)
#define IORES_IRQ_HIGHLEVEL (1 << 2)
#define IORES_IRQ_LOWLEVEL (1 << 3)

enum {
    IORES_DESC_NONE = 0,
    IORES_DESC_CRASH_KERNEL = 1,
    IORES_DESC_ACPI_TABLES = 2,
    IORES_DESC_ACPI_NV_STORAGE = 3,
    IORES_DESC_PERSISTENT_MEMORY = 4,
    IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
    IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,
    IORES_DESC_RESERVED = 7,
    IORES_DESC_SOFT_RESERVED = 8,
    IORES_DESC_CXL = 9,
};

enum {
    REGION_INTERSECTS,
    REGION_DISJOINT,
    REGION_MIXED,
};

#define DEFINE_RES_NAMED(_start, _size, _name, _flags) \
    { .start = (_start), .end = (_start) + (_size) - 1, .name = (_name), .flags = (_flags), .desc = IORES_DESC_NONE }
#define DEFINE_RES_MEM(_start, _size) DEFINE_RES_NAMED((_start), (_size), nullptr, IORES_TYPE_MEM)
#define DEFINE_RES_IRQ(_irq) DEFINE_RES_NAMED((_irq), 1, nullptr, IORES_TYPE_IRQ)

extern struct resource ioport_resource;
extern struct resource iomem_resource;

static inline resource_size_t resource_size(const struct resource *res) { return res->end - res->start + 1; }
static inline unsigned long resource_type(const struct resource *res) { return res->flags & IORES_TYPE_BITS; }
static inline unsigned long resource_ext_type(const struct resource *res) { return res->flags & IORES_EXT_TYPE_BITS; }
static inline bool resource_contains(const struct resource *r1, const struct resource *r2)
{
    if (resource_type(r1) != resource_type(r2))
        return false;
    if ((r1->flags & IORES_UNSET) || (r2->flags & IORES_UNSET))
        return false;
    return r1->start <= r2->start && r1->end >= r2->end;
}
static inline bool resource_overlaps(const struct resource *r1, const struct resource *r2)
{
    return r1->start <= r2->end && r1->end >= r2->start;
}

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
[[nodiscard]] int request_resource(struct resource *root, struct resource *new_res);
int release_resource(struct resource *old);
int remove_resource(struct resource *old);
void release_child_resources(struct resource *r);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
[[nodiscard]] int insert_resource(struct resource *parent, struct resource *new_res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
struct resource *lookup_resource(struct resource *root, resource_size_t start);
resource_size_t resource_alignment(struct resource *res);
int region_intersects(resource_size_t offset, size_t size, unsigned long flags, unsigned long desc);

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res);
void devm_release_resource(struct device *dev, struct resource *new_res);
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n);
#define devm_request_mem_region(dev, start, n, name) __devm_request_region(dev, &iomem_resource, (start), (n), (name))
#define devm_release_mem_region(dev, start, n) __devm_release_region(dev, &iomem_resource, (start), (n))

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(struct resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);
