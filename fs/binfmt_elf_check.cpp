// The ELF loader's header checks (no mapping, no file access).
#include <norix/binfmt_elf.h>
#include <norix/errno.h>
#include <norix/string.h>
#include <norix/mman.h>
#include <asm/hwcap.h>

bool elf_check_arch(const struct elf32_hdr *hdr, unsigned int hwcap)
{
    if (hdr->e_machine != EM_ARM)
        return false;
    // A Thumb entry needs a core with Thumb; an ARM one must be word aligned.
    if (hdr->e_entry & 1) {
        if (!(hwcap & HWCAP_THUMB))
            return false;
    } else if (hdr->e_entry & 3) {
        return false;
    }
    // Files of the old ABI say what they need in their flags.
    if ((hdr->e_flags & EF_ARM_EABI_MASK) == 0) {
        if ((hdr->e_flags & EF_ARM_APCS_26) && !(hwcap & HWCAP_26BIT))
            return false;
        if ((hdr->e_flags & (EF_ARM_VFP_FLOAT | EF_ARM_SOFT_FLOAT)) == EF_ARM_VFP_FLOAT && !(hwcap & HWCAP_VFP))
            return false;
    }
    return true;
}

int elf_check_header(const struct elf32_hdr *hdr, unsigned int hwcap)
{
    if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) != 0)
        return -ENOEXEC;
    if (hdr->e_type != ET_EXEC && hdr->e_type != ET_DYN)
        return -ENOEXEC;
    if (!elf_check_arch(hdr, hwcap))
        return -ENOEXEC;
    if (hdr->e_ident[EI_OSABI] == ELFOSABI_ARM_FDPIC)
        return -ENOEXEC;
    return 0;
}

unsigned int elf_phdr_table_size(const struct elf32_hdr *hdr)
{
    if (hdr->e_phentsize != sizeof(struct elf32_phdr))
        return 0;
    unsigned int size = sizeof(struct elf32_phdr) * hdr->e_phnum;
    if (size == 0 || size > 4096)
        return 0;
    return size;
}

int elf_stack_request(const struct elf32_phdr *phdr, unsigned int n)
{
    int request = 0;
    for (unsigned int i = 0; i < n; i++) {
        if (phdr[i].p_type == PT_GNU_STACK)
            request = (phdr[i].p_flags & PF_X) ? 2 : 1;
    }
    return request;
}

unsigned long total_mapping_size(const struct elf32_phdr *phdr, unsigned int n)
{
    int first = -1, last = -1;
    for (unsigned int i = 0; i < n; i++) {
        if (phdr[i].p_type == PT_LOAD) {
            if (first < 0)
                first = (int)i;
            last = (int)i;
        }
    }
    if (first < 0)
        return 0;
    return phdr[last].p_vaddr + phdr[last].p_memsz - ELF_PAGESTART(phdr[first].p_vaddr);
}

unsigned long maximum_alignment(const struct elf32_phdr *phdr, unsigned int n)
{
    unsigned long alignment = 0;
    for (unsigned int i = 0; i < n; i++) {
        if (phdr[i].p_type != PT_LOAD)
            continue;
        unsigned long p_align = phdr[i].p_align;
        // Only powers of two count.
        if (p_align & (p_align - 1))
            continue;
        if (p_align > alignment)
            alignment = p_align;
    }
    if (!alignment)
        return 0;
    return ELF_PAGEALIGN(alignment);
}

bool elf_segment_fits(unsigned long k, unsigned long filesz, unsigned long memsz)
{
    return k < ELF_TASK_SIZE && filesz <= memsz && memsz <= ELF_TASK_SIZE && ELF_TASK_SIZE - memsz >= k;
}

int make_prot(u32 p_flags)
{
    int prot = 0;
    if (p_flags & PF_R)
        prot |= PROT_READ;
    if (p_flags & PF_W)
        prot |= PROT_WRITE;
    if (p_flags & PF_X)
        prot |= PROT_EXEC;
    return prot;
}
