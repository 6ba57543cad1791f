// Stack dumps with their identifying header. The architecture's unwinder
// does not exist yet, so a dump is the header alone.
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/smp.h>
#include <norix/irqflags.h>
#include <norix/utsname.h>
#include <norix/string.h>
#include <compile.h>

// Set once at boot from the machine's description.
char dump_stack_arch_desc_str[128];

extern unsigned long tainted_mask;

void dump_stack_print_info(const char *log_lvl)
{
    // The version text up to its first blank ("#1").
    const char *version = UTS_VERSION;
    int version_len = (int)strcspn(version, " ");
    printk("%sCPU: %d PID: %d Comm: %.20s %s%s %s %.*s%s\n", log_lvl, raw_smp_processor_id(), 0,
           current->comm, "", tainted_mask ? "Tainted" : "Not tainted", UTS_RELEASE, version_len, version, "");
    if (dump_stack_arch_desc_str[0])
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
}

void dump_stack_lvl(const char *log_lvl)
{
    unsigned long flags;
    local_irq_save(flags);
    dump_stack_print_info(log_lvl);
    local_irq_restore(flags);
}

void dump_stack(void) { dump_stack_lvl(KERN_DEFAULT); }
