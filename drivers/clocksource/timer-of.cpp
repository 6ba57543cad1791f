// Common set-up of device-tree timers: registers, clock and interrupt, in
// that order, undone in reverse on failure.
#include <norix/timer_of.h>
#include <norix/errno.h>
#include <norix/interrupt.h>
#include <norix/of.h>
#include <norix/of_address.h>
#include <norix/of_irq.h>
#include <norix/printk.h>
#include <asm/io.h>

static void timer_of_irq_exit(struct of_timer_irq *of_irq, struct timer_of *to)
{
    if (of_irq->percpu)
        free_percpu_irq(of_irq->irq, &to->clkevt);
    else
        free_irq(of_irq->irq, &to->clkevt);
}

static int timer_of_irq_init(struct device_node *np, struct of_timer_irq *of_irq, struct timer_of *to)
{
    int ret;

    if (of_irq->name) {
        int index = of_property_match_string(np, "interrupt-names", of_irq->name);

        ret = index < 0 ? index : (int)irq_of_parse_and_map(np, index);
        if (ret <= 0) {
            ret = ret ? ret : -EINVAL;
            pr_err("Failed to get interrupt %s for %pOF\n", of_irq->name, np);
            return ret;
        }
        of_irq->irq = ret;
    } else {
        of_irq->irq = irq_of_parse_and_map(np, of_irq->index);
    }
    if (!of_irq->irq) {
        pr_err("Failed to map interrupt for %pOF\n", np);
        return -EINVAL;
    }

    ret = of_irq->percpu ? request_percpu_irq(of_irq->irq, of_irq->handler, np->full_name, &to->clkevt)
                         : request_irq(of_irq->irq, of_irq->handler, of_irq->flags ? of_irq->flags : IRQF_TIMER,
                                       np->full_name, &to->clkevt);
    if (ret) {
        pr_err("Failed to request irq %d for %pOF\n", of_irq->irq, np);
        return ret;
    }

    to->clkevt.irq = of_irq->irq;
    return 0;
}

// This image has no clock framework: a timer that needs a clock from one
// cannot be set up.
static int timer_of_clk_init(struct device_node *np, struct of_timer_clk *of_clk)
{
    pr_err("Failed to get clock for %pOF\n", np);
    return -ENOENT;
}

void timer_of_clk_exit(struct of_timer_clk *of_clk) { of_clk->rate = 0; }

static void timer_of_base_exit(struct of_timer_base *of_base) { iounmap(of_base->base); }

static int timer_of_base_init(struct device_node *np, struct of_timer_base *of_base)
{
    int index = of_base->index;

    if (of_base->name)
        index = of_property_match_string(np, "reg-names", of_base->name);
    of_base->base = index < 0 ? nullptr : of_iomap(np, index);
    if (!of_base->base) {
        pr_err("Failed to iomap (%s:%s)\n", np->name, of_base->name);
        return -ENOMEM;
    }
    return 0;
}

int timer_of_init(struct device_node *np, struct timer_of *to)
{
    int ret = -EINVAL;
    int flags = 0;

    if (to->flags & TIMER_OF_BASE) {
        ret = timer_of_base_init(np, &to->of_base);
        if (ret)
            goto out_fail;
        flags |= TIMER_OF_BASE;
    }

    if (to->flags & TIMER_OF_CLOCK) {
        ret = timer_of_clk_init(np, &to->of_clk);
        if (ret)
            goto out_fail;
        flags |= TIMER_OF_CLOCK;
    }

    if (to->flags & TIMER_OF_IRQ) {
        ret = timer_of_irq_init(np, &to->of_irq, to);
        if (ret)
            goto out_fail;
        flags |= TIMER_OF_IRQ;
    }

    if (!to->clkevt.name)
        to->clkevt.name = np->full_name;
    to->np = np;
    return ret;

out_fail:
    if (flags & TIMER_OF_IRQ)
        timer_of_irq_exit(&to->of_irq, to);
    if (flags & TIMER_OF_CLOCK)
        timer_of_clk_exit(&to->of_clk);
    if (flags & TIMER_OF_BASE)
        timer_of_base_exit(&to->of_base);
    return ret;
}

void timer_of_cleanup(struct timer_of *to)
{
    if (to->flags & TIMER_OF_IRQ)
        timer_of_irq_exit(&to->of_irq, to);
    if (to->flags & TIMER_OF_CLOCK)
        timer_of_clk_exit(&to->of_clk);
    if (to->flags & TIMER_OF_BASE)
        timer_of_base_exit(&to->of_base);
}
