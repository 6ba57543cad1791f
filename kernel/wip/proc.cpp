// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/uaccess.h>
#include <norix/mm.h>

// power management: the CPU PM notifier chain; no CPU is suspended yet.
struct notifier_block;
__attribute__((weak)) int cpu_pm_register_notifier(struct notifier_block *nb) { return 0; }

// mm: the dumpable mode lives in the address space's flags.
struct mm_struct;
__attribute__((weak)) void set_dumpable(struct mm_struct *mm, int value) {}
// exec and core dumps (still to come): the fs.suid_dumpable setting.
__attribute__((weak)) int suid_dumpable = 0;
