// Device-managed I/O mappings: register windows mapped (and their regions
// claimed) for as long as a driver stays bound, the word-by-word copies to
// and from I/O memory, and the check /dev/mem makes before mapping a page.
#include <norix/device.h>
#include <norix/devres.h>
#include <norix/ioport.h>
#include <norix/of_address.h>
#include <norix/sprintf.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/mm.h>
#include <asm/io.h>

// Whether a driver holds the page exclusively (the resource tree).
bool iomem_is_exclusive(u64 addr);

enum devm_ioremap_type {
    DEVM_IOREMAP = 0,
    DEVM_IOREMAP_UC,
    DEVM_IOREMAP_WC,
    DEVM_IOREMAP_NP,
};

static void devm_ioremap_release(struct device *dev, void *res) { iounmap(*(void **)res); }

static int devm_ioremap_match(struct device *dev, void *res, void *match_data)
{
    return *(void **)res == match_data;
}

static void *__devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size,
                            enum devm_ioremap_type type)
{
    void **ptr, *addr = nullptr;

    ptr = (void **)devres_alloc(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return nullptr;

    switch (type) {
    case DEVM_IOREMAP:
        addr = ioremap(offset, size);
        break;
    case DEVM_IOREMAP_WC:
        addr = ioremap_wc(offset, size);
        break;
    case DEVM_IOREMAP_UC:
    case DEVM_IOREMAP_NP:
        // Neither uncached nor non-posted mappings exist here.
        break;
    }

    if (addr) {
        *ptr = addr;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return addr;
}

void *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP);
}

void *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_UC);
}

void *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size)
{
    return __devm_ioremap(dev, offset, size, DEVM_IOREMAP_WC);
}

void devm_iounmap(struct device *dev, void *addr)
{
    WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
    iounmap(addr);
}

static void *__devm_ioremap_resource(struct device *dev, const struct resource *res, enum devm_ioremap_type type)
{
    resource_size_t size;
    void *dest_ptr;
    char *pretty_name;

    BUG_ON(!dev);

    if (!res || resource_type(res) != IORES_TYPE_MEM) {
        dev_err(dev, "invalid resource %pR\n", res);
        return ERR_PTR(-EINVAL);
    }

    if (type == DEVM_IOREMAP && (res->flags & IORES_MEM_NONPOSTED))
        type = DEVM_IOREMAP_NP;

    size = resource_size(res);

    if (res->name)
        pretty_name = devm_kasprintf(dev, GFP_KERNEL, "%s %s", dev_name(dev), res->name);
    else
        pretty_name = devm_kstrdup(dev, dev_name(dev), GFP_KERNEL);
    if (!pretty_name) {
        dev_err(dev, "can't generate pretty name for resource %pR\n", res);
        return ERR_PTR(-ENOMEM);
    }

    if (!devm_request_mem_region(dev, res->start, size, pretty_name)) {
        dev_err(dev, "can't request region for resource %pR\n", res);
        return ERR_PTR(-EBUSY);
    }

    dest_ptr = __devm_ioremap(dev, res->start, size, type);
    if (!dest_ptr) {
        dev_err(dev, "ioremap failed for resource %pR\n", res);
        devm_release_mem_region(dev, res->start, size);
        dest_ptr = ERR_PTR(-ENOMEM);
    }
    return dest_ptr;
}

void *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
    return __devm_ioremap_resource(dev, res, DEVM_IOREMAP);
}

void *devm_ioremap_resource_wc(struct device *dev, const struct resource *res)
{
    return __devm_ioremap_resource(dev, res, DEVM_IOREMAP_WC);
}

void *devm_of_iomap(struct device *dev, struct device_node *node, int index, resource_size_t *size)
{
    struct resource res = {};

    if (of_address_to_resource(node, index, &res))
        return ERR_PTR(-EINVAL);
    if (size)
        *size = resource_size(&res);
    return devm_ioremap_resource(dev, &res);
}

static void devm_ioport_map_release(struct device *dev, void *res) { ioport_unmap(*(void **)res); }

static int devm_ioport_map_match(struct device *dev, void *res, void *match_data)
{
    return *(void **)res == match_data;
}

void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr)
{
    void **ptr, *addr;

    ptr = (void **)devres_alloc(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL);
    if (!ptr)
        return nullptr;
    addr = ioport_map(port, nr);
    if (addr) {
        *ptr = addr;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return addr;
}

void devm_ioport_unmap(struct device *dev, void *addr)
{
    ioport_unmap(addr);
    WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioport_map_match, addr));
}

// Write-combining bookkeeping: the architecture keeps none, so the records
// only exist to be released.
static void devm_arch_phys_ac_add_release(struct device *dev, void *res) {}

int devm_arch_phys_wc_add(struct device *dev, unsigned long base, unsigned long size)
{
    int *mtrr = (int *)devres_alloc(devm_arch_phys_ac_add_release, sizeof(*mtrr), GFP_KERNEL);
    if (!mtrr)
        return -ENOMEM;
    *mtrr = 0;
    devres_add(dev, mtrr);
    return 0;
}

struct arch_io_reserve_memtype_wc_devres {
    resource_size_t start;
    resource_size_t size;
};

static void devm_arch_io_free_memtype_wc_release(struct device *dev, void *res) {}

int devm_arch_io_reserve_memtype_wc(struct device *dev, resource_size_t start, resource_size_t size)
{
    struct arch_io_reserve_memtype_wc_devres *dr;
    dr = (struct arch_io_reserve_memtype_wc_devres *)devres_alloc(devm_arch_io_free_memtype_wc_release,
                                                                         sizeof(*dr), GFP_KERNEL);
    if (!dr)
        return -ENOMEM;
    dr->start = start;
    dr->size = size;
    devres_add(dev, dr);
    return 0;
}

// Single 32-bit accesses in ascending order: devices that latch on each
// word see every one.
void __iowrite32_copy(void *to, const void *from, size_t count)
{
    u32 *dst = (u32 *)to;
    const u32 *src = (const u32 *)from;
    const u32 *end = src + count;

    while (src < end)
        __raw_writel(*src++, dst++);
}

void __ioread32_copy(void *to, const void *from, size_t count)
{
    u32 *dst = (u32 *)to;
    const u32 *src = (const u32 *)from;
    const u32 *end = src + count;

    while (src < end)
        *dst++ = __raw_readl(src++);
}

void __iowrite64_copy(void *to, const void *from, size_t count) { __iowrite32_copy(to, from, count * 2); }

// /dev/mem may map a page that no driver holds exclusively and that is
// not RAM.
int devmem_is_allowed(unsigned long pfn)
{
    if (iomem_is_exclusive((u64)pfn << PAGE_SHIFT))
        return 0;
    if (!page_is_ram(pfn))
        return 1;
    return 0;
}
