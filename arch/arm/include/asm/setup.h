#pragma once
// Architecture start-up entry points called by the generic start code.
#include <norix/types.h>
#include <asm/cachetype.h>
#include <asm/cpuarch.h>
#include <asm/memblock.h>

#define COMMAND_LINE_SIZE 1024

struct machine_desc;

void setup_arch(char **cmdline_p);
const struct machine_desc *setup_machine_fdt(void *dt_virt);
const void *arch_get_next_mach(const char *const **match);
[[noreturn]] void dump_machine_table(void);
void early_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void setup_processor(void);
void arm_dt_init_cpu_maps(void);


extern "C" {
extern unsigned int processor_id;
extern unsigned int __machine_arch_type;
extern unsigned int __atags_pointer;
extern unsigned int cr_alignment;
extern phys_addr_t kernel_sec_start;
extern phys_addr_t kernel_sec_end;
}
extern char cmd_line[COMMAND_LINE_SIZE];
extern const char *machine_name;
extern const char *cpu_name;
extern const char *elf_platform_name;
extern char elf_platform[];
extern unsigned int elf_hwcap, elf_hwcap2;
