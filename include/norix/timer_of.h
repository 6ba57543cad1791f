#pragma once
// Device-tree timers: the table timer_probe walks at start-up, and the
// common set-up of a timer's registers, clock and interrupt.
#include <norix/clockchips.h>
#include <norix/interrupt.h>
#include <norix/of.h>

typedef int (*of_init_fn_1_ret)(struct device_node *);

// Entries gather in one section, in link order.
#define TIMER_OF_DECLARE(table_name, compat, fn)                                                          \
    static const struct of_device_id __of_table_##table_name __used __section("__timer_of_table")      \
        __aligned(__alignof__(struct of_device_id)) = { .name = "", .type = "", .compatible = compat,  \
                                                        .data = (const void *)(of_init_fn_1_ret)(fn) }

void timer_probe(void);

#define TIMER_OF_BASE 0x1
#define TIMER_OF_CLOCK 0x2
#define TIMER_OF_IRQ 0x4

struct of_timer_irq {
    int irq;
    int index;
    int percpu;
    const char *name;
    unsigned long flags;
    irq_handler_t handler;
};

struct of_timer_base {
    void *base;
    const char *name;
    int index;
};

struct clk;
struct of_timer_clk {
    struct clk *clk;
    const char *name;
    int index;
    unsigned long rate;
    unsigned long period;
};

struct timer_of {
    unsigned int flags;
    struct device_node *np;
    struct clock_event_device clkevt __aligned(64);
    struct of_timer_base of_base;
    struct of_timer_irq of_irq;
    struct of_timer_clk of_clk;
    void *private_data;
};

static inline struct timer_of *to_timer_of(struct clock_event_device *clkevt)
{
    return container_of(clkevt, struct timer_of, clkevt);
}
static inline void *timer_of_base(struct timer_of *to) { return to->of_base.base; }
static inline int timer_of_irq(struct timer_of *to) { return to->of_irq.irq; }
static inline unsigned long timer_of_rate(struct timer_of *to) { return to->of_clk.rate; }
static inline unsigned long timer_of_period(struct timer_of *to) { return to->of_clk.period; }

int timer_of_init(struct device_node *np, struct timer_of *to);
void timer_of_cleanup(struct timer_of *to);
