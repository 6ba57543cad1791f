// Boot self-check of the atomic pool, run only with "dma_pool_selftest" on
// the command line: coherent buffers for a device that does not snoop,
// asked for with interrupts off, come zeroed from the pool with bus
// addresses of their own pages, are refused beyond the pool's room or the
// device's reach, and go back to it.
#include <norix/dma-mapping.h>
#include <norix/device.h>
#include <norix/init.h>
#include <norix/mm.h>
#include <norix/vmalloc.h>
#include <norix/printk.h>
#include <norix/spinlock.h>
#include <norix/string.h>
#include <norix/slab.h>

static bool dma_pool_selftest_enabled;

static int __init early_dma_pool_selftest(char *arg)
{
    dma_pool_selftest_enabled = true;
    return 0;
}
early_param("dma_pool_selftest", early_dma_pool_selftest);

namespace {

DEFINE_SPINLOCK(selftest_lock);

bool from_its_pages(void *cpu, dma_addr_t handle, size_t size)
{
    if (!cpu || !is_vmalloc_addr(cpu) || memchr_inv(cpu, 0, size))
        return false;
    return page_to_phys(vmalloc_to_page(cpu)) == (phys_addr_t)handle;
}

int run(struct device *dev)
{
    dma_addr_t a_handle, b_handle, big_handle, far_handle;
    unsigned long flags;

    spin_lock_irqsave(&selftest_lock, flags);
    void *a = dma_alloc_coherent(dev, 3000, &a_handle, GFP_ATOMIC);
    void *b = dma_alloc_coherent(dev, 8192, &b_handle, GFP_ATOMIC);
    void *big = dma_alloc_coherent(dev, 1 << 20, &big_handle, GFP_ATOMIC);
    spin_unlock_irqrestore(&selftest_lock, flags);
    int fail = 0;
    if (!from_its_pages(a, a_handle, 3000) || !from_its_pages(b, b_handle, 8192))
        fail = 1;
    else if (a_handle == b_handle)
        fail = 2;
    else if (big)
        fail = 3;
    if (a)
        memset(a, 0xa5, 3000);
    if (a)
        dma_free_coherent(dev, 3000, a, a_handle);
    if (b)
        dma_free_coherent(dev, 8192, b, b_handle);
    if (big)
        dma_free_coherent(dev, 1 << 20, big, big_handle);
    if (fail)
        return fail;

    // Taken back: the same room again, zeroed.
    spin_lock_irqsave(&selftest_lock, flags);
    void *again = dma_alloc_coherent(dev, 3000, &a_handle, GFP_ATOMIC);
    spin_unlock_irqrestore(&selftest_lock, flags);
    if (again != a || !from_its_pages(again, a_handle, 3000))
        fail = 4;
    if (again)
        dma_free_coherent(dev, 3000, again, a_handle);

    // A device that reaches only the first MiB of the bus gets nothing.
    u64 saved = dev->coherent_dma_mask;
    dev->coherent_dma_mask = (1 << 20) - 1;
    spin_lock_irqsave(&selftest_lock, flags);
    void *far = dma_alloc_coherent(dev, 100, &far_handle, GFP_ATOMIC);
    spin_unlock_irqrestore(&selftest_lock, flags);
    dev->coherent_dma_mask = saved;
    if (far) {
        dma_free_coherent(dev, 100, far, far_handle);
        fail = fail ? fail : 5;
    }
    return fail;
}

} // namespace

static int __init dma_pool_selftest(void)
{
    if (!dma_pool_selftest_enabled)
        return 0;
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    if (!dev)
        return -ENOMEM;
    dev->coherent_dma_mask = DMA_BIT_MASK(32);
    dev->dma_mask = &dev->coherent_dma_mask;
    int fail = run(dev);
    kfree(dev);
    if (fail)
        pr_err("dma_pool_selftest: check %d failed\n", fail);
    else
        pr_info("dma_pool_selftest: passed\n");
    return 0;
}
late_initcall(dma_pool_selftest);
