// Placeholders for calls the device model makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/async.h>

// Asynchronous calls (the start-up core): without the worker the call
// runs before returning, as it does when no entry can be queued.
__weak async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
    func(data, 0);
    return 0;
}

// Managed mappings (the runtime library): claim the window and map it.
#include <norix/device.h>
#include <norix/ioport.h>
#include <norix/err.h>
#include <asm/io.h>

__weak void *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
    if (!res || resource_type(res) != IORES_TYPE_MEM)
        return ERR_PTR(-EINVAL);
    if (!devm_request_mem_region(dev, res->start, resource_size(res), dev_name(dev)))
        return ERR_PTR(-EBUSY);
    void *base = ioremap(res->start, resource_size(res));
    return base ? base : ERR_PTR(-ENOMEM);
}
