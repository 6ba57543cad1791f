#pragma once
// The ELF loader's checks on headers read from a file, kept apart from the
// mapping work so that they can be tried on crafted headers.
#include <norix/elf.h>

// Every mapped address and entry lies below this.
#define ELF_TASK_SIZE 0xbf000000UL
// Where a position-independent program with an interpreter is placed.
#define ELF_ET_DYN_BASE 0x400000UL
#define ELF_MIN_ALIGN 4096UL
#define ELF_PAGESTART(v) ((v) & ~(ELF_MIN_ALIGN - 1))
#define ELF_PAGEOFFSET(v) ((v) & (ELF_MIN_ALIGN - 1))
#define ELF_PAGEALIGN(v) (((v) + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1))

// The architecture's check of machine, entry point and float flags against
// the CPU's capabilities.
bool elf_check_arch(const struct elf32_hdr *hdr, unsigned int hwcap);
// Magic, object type, architecture and OS ABI: 0 or -ENOEXEC.
int elf_check_header(const struct elf32_hdr *hdr, unsigned int hwcap);
// Size in bytes of the program-header table when its entry size is 32 and
// it holds 1 to 4096 bytes; 0 otherwise.
unsigned int elf_phdr_table_size(const struct elf32_hdr *hdr);
// The executable-stack request of the PT_GNU_STACK headers (the last wins).
int elf_stack_request(const struct elf32_phdr *phdr, unsigned int n);
// Span of the PT_LOAD segments from the first one's page start; 0 without
// any.
unsigned long total_mapping_size(const struct elf32_phdr *phdr, unsigned int n);
// The largest power-of-two PT_LOAD alignment, at least a page; 0 if none.
unsigned long maximum_alignment(const struct elf32_phdr *phdr, unsigned int n);
// Whether a segment at k with these sizes fits below the top of user space.
bool elf_segment_fits(unsigned long k, unsigned long filesz, unsigned long memsz);
// Protection bits of a segment's flags.
int make_prot(u32 p_flags);
