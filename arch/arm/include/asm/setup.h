#pragma once
// Architecture start-up entry points called by the generic start code.
#include <norix/types.h>
#include <asm/cpuarch.h>

#define COMMAND_LINE_SIZE 1024

struct machine_desc;

void setup_arch(char **cmdline_p);
const struct machine_desc *setup_machine_fdt(void *dt_virt);
const void *arch_get_next_mach(const char *const **match);
[[noreturn]] void dump_machine_table(void);
void early_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int cpu_architecture(void);
void setup_processor(void);
[[nodiscard]] int arm_add_memory(u64 start, u64 size);
int early_mem(char *p);

// Memory bring-up (arch/arm/mm).
struct machine_desc;
void early_ioremap_init(void);
void early_mm_init(const struct machine_desc *mdesc);
void adjust_lowmem_bounds(void);
void arm_memblock_init(const struct machine_desc *mdesc);
void paging_init(const struct machine_desc *mdesc);
void bootmem_init(void);
phys_addr_t arm_memblock_steal(phys_addr_t size, phys_addr_t align);
extern phys_addr_t arm_lowmem_limit;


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
extern char utsname_machine[];
extern unsigned int elf_hwcap, elf_hwcap2;
extern unsigned int cacheid;
