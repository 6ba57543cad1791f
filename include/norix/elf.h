#pragma once
// 32-bit ELF: the file header and program headers the program loader reads,
// and the auxiliary-vector types it writes.
#include <norix/types.h>

#define ELFMAG "\177ELF"
#define SELFMAG 4
#define EI_OSABI 7
#define ELFOSABI_ARM_FDPIC 65

#define ET_EXEC 2
#define ET_DYN 3
#define EM_ARM 40

#define PT_LOAD 1
#define PT_INTERP 3
#define PT_GNU_STACK 0x6474e551

#define PF_X 0x1
#define PF_W 0x2
#define PF_R 0x4

// ARM ELF header flags.
#define EF_ARM_EABI_MASK 0xff000000
#define EF_ARM_APCS_26 0x08
#define EF_ARM_VFP_FLOAT 0x400
#define EF_ARM_SOFT_FLOAT 0x200

#define EI_NIDENT 16

struct elf32_hdr {
    unsigned char e_ident[EI_NIDENT];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(struct elf32_hdr) == 52);

struct elf32_phdr {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_paddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
};
static_assert(sizeof(struct elf32_phdr) == 32);

// Auxiliary-vector entry types.
#define AT_NULL 0
#define AT_IGNORE 1
#define AT_EXECFD 2
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_PAGESZ 6
#define AT_BASE 7
#define AT_FLAGS 8
#define AT_ENTRY 9
#define AT_UID 11
#define AT_EUID 12
#define AT_GID 13
#define AT_EGID 14
#define AT_PLATFORM 15
#define AT_HWCAP 16
#define AT_CLKTCK 17
#define AT_SECURE 23
#define AT_RANDOM 25
#define AT_HWCAP2 26
#define AT_RSEQ_FEATURE_SIZE 27
#define AT_RSEQ_ALIGN 28
#define AT_EXECFN 31
#define AT_SYSINFO_EHDR 33
// Words of the saved auxiliary vector of an address space.
#define AT_VECTOR_SIZE 46
