// Clocksources read with one load from a memory-mapped counter register.
#include <norix/clocksource.h>
#include <norix/errno.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/slab.h>
#include <asm/io.h>

static struct clocksource_mmio *to_mmio_clksrc(struct clocksource *c)
{
    return container_of(c, struct clocksource_mmio, clksrc);
}

u64 clocksource_mmio_readl_up(struct clocksource *c) { return (u64)readl_relaxed(to_mmio_clksrc(c)->reg); }
u64 clocksource_mmio_readl_down(struct clocksource *c)
{
    return ~(u64)readl_relaxed(to_mmio_clksrc(c)->reg) & c->mask;
}
u64 clocksource_mmio_readw_up(struct clocksource *c) { return (u64)readw_relaxed(to_mmio_clksrc(c)->reg); }
u64 clocksource_mmio_readw_down(struct clocksource *c)
{
    return ~(u64)readw_relaxed(to_mmio_clksrc(c)->reg) & c->mask;
}

int __init clocksource_mmio_init(void *base, const char *name, unsigned long hz, int rating, unsigned bits,
                                 u64 (*read)(struct clocksource *))
{
    struct clocksource_mmio *cs;

    if (bits > 64 || bits < 16)
        return -EINVAL;
    cs = static_cast<struct clocksource_mmio *>(kzalloc(sizeof(*cs), GFP_KERNEL));
    if (!cs)
        return -ENOMEM;
    cs->reg = base;
    cs->clksrc.name = name;
    cs->clksrc.rating = rating;
    cs->clksrc.read = read;
    cs->clksrc.mask = CLOCKSOURCE_MASK(bits);
    cs->clksrc.flags = CS_FLAG_CONTINUOUS;
    return clocksource_register_hz(&cs->clksrc, hz);
}
