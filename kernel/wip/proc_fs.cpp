// Placeholders for calls the seq-file and /proc code make into work that
// has not landed yet. Each is weak: the real definition replaces it.
#include <norix/string.h>
#include <norix/namei.h>
// The character-device registry (directory-name layer): the regions of one
// major as "%3d %s\n" lines; no driver registers one yet.
#include <norix/seq_file.h>
__attribute__((weak)) void chrdev_show(struct seq_file *f, unsigned int offset) {}

// The interrupt code's line of /proc/interrupts: the CPU header at position
// 0, then one line per interrupt with handlers: its number, its count on
// each online CPU, the controller, the hardware number and the handlers.
#include <norix/irqdesc.h>
#include <norix/irqnr.h>
#include <norix/irq.h>
#include <norix/interrupt.h>
#include <norix/cpumask.h>
__attribute__((weak)) int show_interrupts(struct seq_file *p, void *v)
{
    int i = (int)*(loff_t *)v;
    unsigned int j;
    if (i == 0) {
        seq_printf(p, "%*s", 4, "");
        for_each_online_cpu(j)
            seq_printf(p, "CPU%-8u", j);
        seq_putc(p, '\n');
    }
    if (i >= (int)nr_irqs)
        return 0;
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    if (!desc || !desc->action)
        return 0;
    seq_printf(p, "%3d: ", i);
    for_each_online_cpu(j)
        seq_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)i, (int)j));
    struct irq_chip *chip = irq_desc_get_chip(desc);
    seq_printf(p, " %8s", chip && chip->name ? chip->name : "-");
    seq_printf(p, " %8lu", (unsigned long)desc->irq_data.hwirq);
    for (struct irqaction *action = desc->action; action; action = action->next)
        seq_printf(p, "%s %s", action == desc->action ? "" : ",", action->name ? action->name : "");
    seq_putc(p, '\n');
    return 0;
}
