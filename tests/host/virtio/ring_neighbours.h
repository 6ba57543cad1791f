#pragma once
// The virtqueue code's neighbours for host tests, one copy per test
// program: ring memory and kmalloc from the fake pages (the model device
// reads it by bus address), messages into the host log; a device without
// ACCESS_PLATFORM never reaches the DMA calls.
#include <norix/virtio_config.h>
#include <norix/slab.h>
#include <host/layer.h>
#include "../slab/fake_pages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>

// What the ring needs of its neighbours, for a device without the DMA
// layer (no ACCESS_PLATFORM): ring memory from the fake pages, messages
// into the host log; the DMA calls must not be reached.
static int ring_allocs_to_fail;
void *alloc_pages_exact(size_t size, gfp_t gfp)
{
    if (ring_allocs_to_fail > 0) {
        ring_allocs_to_fail--;
        return nullptr;
    }
    unsigned order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    struct page *page = alloc_pages(gfp, order);
    return page ? page_address(page) : nullptr;
}
void free_pages_exact(void *virt, size_t size)
{
    unsigned order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    __free_pages(virt_to_page(virt), order);
}
// The device reads what the ring's kmalloc gives it (indirect tables) by
// bus address, so that memory comes from the fake RAM too.
static std::map<const void *, unsigned> kmalloc_orders;
void *kmalloc(size_t size, gfp_t flags)
{
    unsigned order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    struct page *page = alloc_pages(flags, order);
    if (!page)
        return nullptr;
    void *p = page_address(page);
    kmalloc_orders[p] = order;
    return p;
}
void kfree(const void *p)
{
    if (!p)
        return;
    auto it = kmalloc_orders.find(p);
    ASSERT_NE(it, kmalloc_orders.end());
    __free_pages(virt_to_page(p), it->second);
    kmalloc_orders.erase(it);
}
bool is_vmalloc_addr(const void *) { return false; }
const char *dev_driver_string(const struct device *) { return "model"; }
static void dev_log(const char *fmt, va_list ap)
{
    char buf[256];
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    printk("%s", buf);
}
void _dev_err(const struct device *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_log(fmt, ap);
    va_end(ap);
}
void _dev_warn(const struct device *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    dev_log(fmt, ap);
    va_end(ap);
}
void virtio_check_driver_offered_feature(const struct virtio_device *, unsigned int) { abort(); }
dma_addr_t dma_map_page_attrs(struct device *, struct page *, size_t, size_t, enum dma_data_direction, unsigned long)
{
    abort();
}
void dma_unmap_page_attrs(struct device *, dma_addr_t, size_t, enum dma_data_direction, unsigned long) { abort(); }
void *dma_alloc_attrs(struct device *, size_t, dma_addr_t *, gfp_t, unsigned long) { abort(); }
void dma_free_attrs(struct device *, size_t, void *, dma_addr_t, unsigned long) { abort(); }
size_t dma_max_mapping_size(struct device *) { abort(); }
bool dma_need_sync(struct device *, dma_addr_t) { abort(); }
void dma_sync_single_for_cpu(struct device *, dma_addr_t, size_t, enum dma_data_direction) { abort(); }
void dma_sync_single_for_device(struct device *, dma_addr_t, size_t, enum dma_data_direction) { abort(); }

