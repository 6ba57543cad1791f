// /proc/cpuinfo: one record for the whole file, a block per online CPU and
// the machine's lines after them.
#include "cpuid.h"
#include <asm/setup.h>
#include <asm/cputype.h>
#include <norix/seq_file.h>
#include <norix/cpumask.h>
#include <norix/delay.h>
#include <norix/kernel.h>

int cpu_architecture(void);

static const char *const hwcap_str[] = {
    "swp",   "half",  "thumb", "26bit",   "fastmult", "fpa",       "vfp",      "edsp",    "java",  "iwmmxt",
    "crunch", "thumbee", "neon", "vfpv3", "vfpv3d16", "tls",       "vfpv4",    "idiva",   "idivt", "vfpd32",
    "lpae",  "evtstrm", "fphp", "asimdhp", "asimddp", "asimdfhm", "asimdbf16", "i8mm",
};

static const char *const hwcap2_str[] = { "aes", "pmull", "sha1", "sha2", "crc32", "sb", "ssbs" };

// The board reports no revision and no serial number.
static unsigned int system_rev;
static unsigned int system_serial_low, system_serial_high;

static int c_show(struct seq_file *m, void *v)
{
    unsigned int i;
    for_each_online_cpu(i) {
        // Both cores of this board share one processor type: the boot
        // CPU's identification stands for each.
        u32 cpuid = read_cpuid_id();
        seq_printf(m, "processor\t: %d\n", (int)i);
        seq_printf(m, "model name\t: %s rev %d (%s)\n", cpu_name, (int)(cpuid & 15), elf_platform);
        seq_printf(m, "BogoMIPS\t: %lu.%02lu\n", loops_per_jiffy / (500000UL / HZ),
                   (loops_per_jiffy / (5000UL / HZ)) % 100);

        seq_puts(m, "Features\t: ");
        for (unsigned int j = 0; j < ARRAY_SIZE(hwcap_str); j++)
            if (elf_hwcap & (1U << j))
                seq_printf(m, "%s ", hwcap_str[j]);
        for (unsigned int j = 0; j < ARRAY_SIZE(hwcap2_str); j++)
            if (elf_hwcap2 & (1U << j))
                seq_printf(m, "%s ", hwcap2_str[j]);

        seq_printf(m, "\nCPU implementer\t: 0x%02x\n", cpuid >> 24);
        seq_printf(m, "CPU architecture: %s\n", arm_arch_name(cpu_architecture()));
        if ((cpuid & 0x0008f000) == 0x00000000) {
            seq_printf(m, "CPU part\t: %07x\n", cpuid >> 4);
        } else {
            if ((cpuid & 0x0008f000) == 0x00007000)
                seq_printf(m, "CPU variant\t: 0x%02x\n", (cpuid >> 16) & 127);
            else
                seq_printf(m, "CPU variant\t: 0x%x\n", (cpuid >> 20) & 15);
            seq_printf(m, "CPU part\t: 0x%03x\n", (cpuid >> 4) & 0xfff);
        }
        seq_printf(m, "CPU revision\t: %d\n\n", (int)(cpuid & 15));
    }
    seq_printf(m, "Hardware\t: %s\n", machine_name);
    seq_printf(m, "Revision\t: %04x\n", system_rev);
    seq_printf(m, "Serial\t\t: %08x%08x\n", system_serial_high, system_serial_low);
    return 0;
}

static void *c_start(struct seq_file *m, loff_t *pos) { return *pos < 1 ? (void *)1 : nullptr; }

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return nullptr;
}

static void c_stop(struct seq_file *m, void *v) {}

extern const struct seq_operations cpuinfo_op;
const struct seq_operations cpuinfo_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = c_show,
};
