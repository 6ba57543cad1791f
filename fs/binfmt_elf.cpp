// The ELF loader: 32-bit ARM executables and position-independent
// executables, with or without a program interpreter. It maps the loadable
// segments, sets up the bss and the break, builds the initial stack with the
// auxiliary vector and starts the thread at the entry point.
#include <norix/binfmts.h>
#include <norix/binfmt_elf.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/printk.h>
#include <norix/string.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/errno.h>
#include <norix/sched.h>
#include <norix/sched/task.h>
#include <norix/sched/signal.h>
#include <norix/cred.h>
#include <norix/mm.h>
#include <norix/mm_fault.h>
#include <norix/mman.h>
#include <norix/mmap_lock.h>
#include <norix/uaccess.h>
#include <norix/random.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/personality.h>
#include <norix/pid.h>
#include <norix/user_namespace.h>
#include <asm/elf.h>
#include <asm/setup.h>
#include <asm/hwcap.h>
#include <asm/ptrace.h>

static int load_elf_binary(struct norix_binprm *bprm);

static struct norix_binfmt elf_format = {
    .lh = LIST_HEAD_INIT(elf_format.lh),
    .module = nullptr,
    .load_binary = load_elf_binary,
    .load_shlib = nullptr,
    .core_dump = nullptr,
    .min_coredump = ELF_MIN_ALIGN,
};

#define BAD_ADDR(x) ((unsigned long)(x) >= ELF_TASK_SIZE)

// Reads exactly len bytes at pos: a short read is -EIO.
static int elf_read(struct file *file, void *buf, size_t len, loff_t pos)
{
    ssize_t rv = kernel_read(file, buf, len, &pos);
    if (unlikely(rv != (ssize_t)len))
        return rv < 0 ? (int)rv : -EIO;
    return 0;
}

static struct elf32_phdr *load_elf_phdrs(const struct elf32_hdr *elf_ex, struct file *elf_file)
{
    unsigned int size = elf_phdr_table_size(elf_ex);
    if (!size)
        return nullptr;
    auto *elf_phdata = static_cast<struct elf32_phdr *>(kmalloc(size, GFP_KERNEL));
    if (!elf_phdata)
        return nullptr;
    if (elf_read(elf_file, elf_phdata, size, elf_ex->e_phoff)) {
        kfree(elf_phdata);
        return nullptr;
    }
    return elf_phdata;
}

static unsigned long elf_map(struct file *filep, unsigned long addr, const struct elf32_phdr *eppnt, int prot,
                             int type, unsigned long total_size)
{
    unsigned long size = eppnt->p_filesz + ELF_PAGEOFFSET(eppnt->p_vaddr);
    unsigned long off = eppnt->p_offset - ELF_PAGEOFFSET(eppnt->p_vaddr);
    addr = ELF_PAGESTART(addr);
    size = ELF_PAGEALIGN(size);

    // A segment without file data maps nothing here: its bss comes later.
    if (!size)
        return addr;

    unsigned long map_addr;
    if (total_size) {
        total_size = ELF_PAGEALIGN(total_size);
        map_addr = vm_mmap_pgoff(filep, addr, total_size, prot, type, off >> PAGE_SHIFT);
        if (!IS_ERR_VALUE(map_addr))
            vm_munmap(map_addr + size, total_size - size);
    } else {
        map_addr = vm_mmap_pgoff(filep, addr, size, prot, type, off >> PAGE_SHIFT);
    }
    if ((type & MAP_FIXED_NOREPLACE) && PTR_ERR((void *)map_addr) == -EEXIST)
        pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
                task_pid_nr(current), current->comm, (void *)addr);
    return map_addr;
}

static int set_brk(unsigned long start, unsigned long end, int prot)
{
    start = ELF_PAGEALIGN(start);
    end = ELF_PAGEALIGN(end);
    if (end > start) {
        int error = vm_brk_flags(start, end - start, (prot & PROT_EXEC) ? VM_EXEC : 0);
        if (error)
            return error;
    }
    current->mm->start_brk = current->mm->brk = end;
    return 0;
}

// The rest of the page after the end of a segment's file data is part of
// the mapping of the file: it must read as zeros.
static int padzero(unsigned long elf_bss)
{
    unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
    if (nbyte) {
        nbyte = ELF_MIN_ALIGN - nbyte;
        if (clear_user((void *)elf_bss, nbyte))
            return -EFAULT;
    }
    return 0;
}

static unsigned long load_elf_interp(const struct elf32_hdr *interp_elf_ex, struct file *interpreter,
                                     unsigned long no_base, const struct elf32_phdr *interp_elf_phdata)
{
    unsigned long load_addr = 0;
    bool load_addr_set = false;
    unsigned long last_bss = 0, elf_bss = 0;
    int bss_prot = 0;
    unsigned long error = ~0UL;
    unsigned int n = interp_elf_ex->e_phnum;

    if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN)
        return error;
    if (!elf_check_arch(interp_elf_ex, elf_hwcap) || interp_elf_ex->e_ident[EI_OSABI] == ELFOSABI_ARM_FDPIC)
        return error;
    if (!interpreter->f_op->mmap)
        return error;

    unsigned long total_size = total_mapping_size(interp_elf_phdata, n);
    if (!total_size)
        return (unsigned long)-EINVAL;

    for (unsigned int i = 0; i < n; i++) {
        const struct elf32_phdr *eppnt = &interp_elf_phdata[i];
        if (eppnt->p_type != PT_LOAD)
            continue;
        int elf_type = MAP_PRIVATE;
        int elf_prot = make_prot(eppnt->p_flags);
        unsigned long vaddr = eppnt->p_vaddr;
        if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
            elf_type |= MAP_FIXED;
        else if (no_base && interp_elf_ex->e_type == ET_DYN)
            load_addr = -vaddr;

        unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, elf_prot, elf_type, total_size);
        total_size = 0;
        error = map_addr;
        if (BAD_ADDR(map_addr))
            return error;

        if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
            load_addr = map_addr - ELF_PAGESTART(vaddr);
            load_addr_set = true;
        }

        unsigned long k = load_addr + eppnt->p_vaddr;
        if (!elf_segment_fits(k, eppnt->p_filesz, eppnt->p_memsz))
            return (unsigned long)-ENOMEM;

        k = load_addr + eppnt->p_vaddr + eppnt->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        k = load_addr + eppnt->p_vaddr + eppnt->p_memsz;
        if (k > last_bss) {
            last_bss = k;
            bss_prot = elf_prot;
        }
    }

    if (padzero(elf_bss))
        return (unsigned long)-EFAULT;
    // The bss beyond the last file page.
    elf_bss = ELF_PAGEALIGN(elf_bss);
    last_bss = ELF_PAGEALIGN(last_bss);
    if (last_bss > elf_bss) {
        int err = vm_brk_flags(elf_bss, last_bss - elf_bss, (bss_prot & PROT_EXEC) ? VM_EXEC : 0);
        if (err)
            return (unsigned long)err;
    }
    return load_addr;
}

static unsigned long randomize_stack_top(unsigned long stack_top)
{
    unsigned long random_variable = 0;
    if (current->flags & PF_RANDOMIZE)
        random_variable = (unsigned long)(get_random_u32() & 0x7ff) << PAGE_SHIFT;
    return PAGE_ALIGN(stack_top) - random_variable;
}

static unsigned long arch_mmap_rnd(void)
{
    return (unsigned long)(get_random_u32() & ((1U << 8) - 1)) << PAGE_SHIFT;
}

// A break start up to 32 MiB above the given one, page aligned.
static unsigned long arch_randomize_brk(struct mm_struct *mm)
{
    unsigned long range = 0x02000000UL >> PAGE_SHIFT;
    return PAGE_ALIGN(mm->brk) + ((unsigned long)get_random_u32_below((u32)range) << PAGE_SHIFT);
}

static int create_elf_tables(struct norix_binprm *bprm, const struct elf32_hdr *exec, unsigned long interp_load_addr,
                             unsigned long e_entry, unsigned long phdr_addr)
{
    struct mm_struct *mm = current->mm;
    unsigned long p = bprm->p;
    int argc = bprm->argc, envc = bprm->envc;
    const struct cred *cred = current_cred();

    // The platform string and 16 random bytes go just below the strings.
    size_t len = strlen(elf_platform) + 1;
    p -= len;
    auto *u_platform = (char *)p;
    if (copy_to_user(u_platform, elf_platform, len))
        return -EFAULT;
    u8 k_rand_bytes[16];
    get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
    p -= sizeof(k_rand_bytes);
    auto *u_rand_bytes = (unsigned char *)p;
    if (copy_to_user(u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
        return -EFAULT;

    unsigned long *elf_info = mm->saved_auxv;
    int ei_index = 0;
    auto new_aux_ent = [&](unsigned long id, unsigned long val) {
        elf_info[ei_index++] = id;
        elf_info[ei_index++] = val;
    };
    // No vDSO is mapped here, so there is no AT_SYSINFO_EHDR entry.
    new_aux_ent(AT_HWCAP, elf_hwcap);
    new_aux_ent(AT_PAGESZ, ELF_MIN_ALIGN);
    new_aux_ent(AT_CLKTCK, 100);
    new_aux_ent(AT_PHDR, phdr_addr);
    new_aux_ent(AT_PHENT, sizeof(struct elf32_phdr));
    new_aux_ent(AT_PHNUM, exec->e_phnum);
    new_aux_ent(AT_BASE, interp_load_addr);
    new_aux_ent(AT_FLAGS, (bprm->interp_flags & BINPRM_FLAGS_PRESERVE_ARGV0) ? 1 : 0);
    new_aux_ent(AT_ENTRY, e_entry);
    new_aux_ent(AT_UID, from_kuid_munged(cred->user_ns, cred->uid));
    new_aux_ent(AT_EUID, from_kuid_munged(cred->user_ns, cred->euid));
    new_aux_ent(AT_GID, from_kgid_munged(cred->user_ns, cred->gid));
    new_aux_ent(AT_EGID, from_kgid_munged(cred->user_ns, cred->egid));
    new_aux_ent(AT_SECURE, bprm->secureexec);
    new_aux_ent(AT_RANDOM, (unsigned long)u_rand_bytes);
    new_aux_ent(AT_HWCAP2, elf_hwcap2);
    new_aux_ent(AT_EXECFN, bprm->exec);
    new_aux_ent(AT_PLATFORM, (unsigned long)u_platform);
    if (bprm->have_execfd)
        new_aux_ent(AT_EXECFD, bprm->execfd);
    new_aux_ent(AT_RSEQ_FEATURE_SIZE, 28);
    new_aux_ent(AT_RSEQ_ALIGN, 32);
    new_aux_ent(AT_NULL, 0);
    memset(&elf_info[ei_index], 0, sizeof(mm->saved_auxv) - ei_index * sizeof(elf_info[0]));

    int items = (argc + 1) + (envc + 1) + 1;
    p = (unsigned long)u_rand_bytes - ei_index * sizeof(unsigned long) - items * sizeof(unsigned long);
    p &= ~15UL;
    bprm->p = p;
    auto *sp = (unsigned long *)p;

    if (mmap_write_lock_killable(mm))
        return -EINTR;
    struct vm_area_struct *vma = find_extend_vma_locked(mm, bprm->p);
    mmap_write_unlock(mm);
    if (!vma)
        return -EFAULT;

    if (put_user((unsigned long)argc, sp++))
        return -EFAULT;
    p = mm->arg_end = mm->arg_start;
    while (argc-- > 0) {
        if (put_user(p, sp++))
            return -EFAULT;
        long slen = strnlen_user((const char *)p, MAX_ARG_STRLEN);
        if (!slen || slen > (long)MAX_ARG_STRLEN)
            return -EINVAL;
        p += slen;
    }
    if (put_user(0UL, sp++))
        return -EFAULT;
    mm->arg_end = p;

    mm->env_end = mm->env_start = p;
    while (envc-- > 0) {
        if (put_user(p, sp++))
            return -EFAULT;
        long slen = strnlen_user((const char *)p, MAX_ARG_STRLEN);
        if (!slen || slen > (long)MAX_ARG_STRLEN)
            return -EINVAL;
        p += slen;
    }
    if (put_user(0UL, sp++))
        return -EFAULT;
    mm->env_end = p;

    if (copy_to_user(sp, mm->saved_auxv, ei_index * sizeof(unsigned long)))
        return -EFAULT;
    return 0;
}

static int load_elf_binary(struct norix_binprm *bprm)
{
    struct file *interpreter = nullptr;
    unsigned long load_bias = 0, phdr_addr = 0;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long elf_bss, elf_brk;
    int bss_prot = 0;
    int retval, i;
    unsigned long elf_entry, e_entry;
    unsigned long interp_load_addr = 0;
    struct elf32_phdr *elf_phdata = nullptr, *interp_elf_phdata = nullptr;
    struct elf32_hdr *interp_elf_ex = nullptr;
    int executable_stack;
    struct mm_struct *mm;
    auto *elf_ex = (struct elf32_hdr *)bprm->buf;
    bool first_pt_load = true;
    unsigned int n;

    retval = elf_check_header(elf_ex, elf_hwcap);
    if (retval)
        goto out;
    retval = -ENOEXEC;
    if (!bprm->file->f_op->mmap)
        goto out;
    elf_phdata = load_elf_phdrs(elf_ex, bprm->file);
    if (!elf_phdata)
        goto out;
    n = elf_ex->e_phnum;

    for (i = 0; i < (int)n; i++) {
        struct elf32_phdr *elf_ppnt = &elf_phdata[i];
        if (elf_ppnt->p_type != PT_INTERP)
            continue;
        retval = -ENOEXEC;
        if (elf_ppnt->p_filesz > 4096 || elf_ppnt->p_filesz < 2)
            goto out_free_ph;
        retval = -ENOMEM;
        char *elf_interpreter = static_cast<char *>(kmalloc(elf_ppnt->p_filesz, GFP_KERNEL));
        if (!elf_interpreter)
            goto out_free_ph;
        retval = elf_read(bprm->file, elf_interpreter, elf_ppnt->p_filesz, elf_ppnt->p_offset);
        if (retval < 0) {
            kfree(elf_interpreter);
            goto out_free_ph;
        }
        retval = -ENOEXEC;
        if (elf_interpreter[elf_ppnt->p_filesz - 1] != '\0') {
            kfree(elf_interpreter);
            goto out_free_ph;
        }
        interpreter = open_exec(elf_interpreter);
        kfree(elf_interpreter);
        retval = (int)PTR_ERR(interpreter);
        if (IS_ERR(interpreter)) {
            interpreter = nullptr;
            goto out_free_ph;
        }
        would_dump(bprm, interpreter);
        interp_elf_ex = static_cast<struct elf32_hdr *>(kmalloc(sizeof(*interp_elf_ex), GFP_KERNEL));
        retval = -ENOMEM;
        if (!interp_elf_ex)
            goto out_free_file;
        retval = elf_read(interpreter, interp_elf_ex, sizeof(*interp_elf_ex), 0);
        if (retval < 0)
            goto out_free_dentry;
        break;
    }

    executable_stack = elf_stack_request(elf_phdata, n);

    if (interpreter) {
        retval = -ELIBBAD;
        if (elf_check_header(interp_elf_ex, elf_hwcap))
            goto out_free_dentry;
        interp_elf_phdata = load_elf_phdrs(interp_elf_ex, interpreter);
        if (!interp_elf_phdata)
            goto out_free_dentry;
    }

    retval = begin_new_exec(bprm);
    if (retval)
        goto out_free_dentry;

    // The native personality; without a stack marking reading implies
    // execution on this architecture.
    current->personality = PER_NATIVE_32BIT | (current->personality & ~PER_MASK & ~ADDR_LIMIT_32BIT);
    if (executable_stack == EXSTACK_DEFAULT)
        current->personality |= READ_IMPLIES_EXEC;
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        current->flags |= PF_RANDOMIZE;

    setup_new_exec(bprm);

    retval = setup_arg_pages(bprm, randomize_stack_top(ELF_TASK_SIZE), executable_stack);
    if (retval < 0)
        goto out_free_dentry;

    elf_bss = 0;
    elf_brk = 0;
    start_code = ~0UL;
    end_code = 0;
    start_data = 0;
    end_data = 0;

    for (i = 0; i < (int)n; i++) {
        struct elf32_phdr *elf_ppnt = &elf_phdata[i];
        int elf_prot, elf_flags;
        unsigned long k, vaddr, total_size = 0;

        if (elf_ppnt->p_type != PT_LOAD)
            continue;

        if (unlikely(elf_brk > elf_bss)) {
            // An earlier segment has more memory than file data: its bss.
            retval = set_brk(elf_bss + load_bias, elf_brk + load_bias, bss_prot);
            if (retval)
                goto out_free_dentry;
            unsigned long nbyte = ELF_PAGEOFFSET(elf_bss);
            if (nbyte) {
                nbyte = ELF_MIN_ALIGN - nbyte;
                if (nbyte > elf_brk - elf_bss)
                    nbyte = elf_brk - elf_bss;
                // A write-protected segment may refuse: that is fine.
                (void)clear_user((void *)(elf_bss + load_bias), nbyte);
            }
        }

        elf_prot = make_prot(elf_ppnt->p_flags);
        elf_flags = MAP_PRIVATE;
        vaddr = elf_ppnt->p_vaddr;

        if (!first_pt_load) {
            elf_flags |= MAP_FIXED;
        } else if (elf_ex->e_type == ET_EXEC) {
            elf_flags |= MAP_FIXED_NOREPLACE;
        } else if (elf_ex->e_type == ET_DYN) {
            if (interpreter) {
                load_bias = ELF_ET_DYN_BASE;
                if (current->flags & PF_RANDOMIZE)
                    load_bias += arch_mmap_rnd();
                unsigned long alignment = maximum_alignment(elf_phdata, n);
                if (alignment)
                    load_bias &= ~(alignment - 1);
                elf_flags |= MAP_FIXED_NOREPLACE;
            } else {
                load_bias = 0;
            }
            load_bias = ELF_PAGESTART(load_bias - vaddr);
            total_size = total_mapping_size(elf_phdata, n);
            if (!total_size) {
                retval = -EINVAL;
                goto out_free_dentry;
            }
        }

        unsigned long error = elf_map(bprm->file, load_bias + vaddr, elf_ppnt, elf_prot, elf_flags, total_size);
        if (BAD_ADDR(error)) {
            retval = IS_ERR_VALUE(error) ? (int)PTR_ERR((void *)error) : -EINVAL;
            goto out_free_dentry;
        }

        if (first_pt_load) {
            first_pt_load = false;
            if (elf_ex->e_type == ET_DYN) {
                load_bias += error - ELF_PAGESTART(load_bias + vaddr);
            }
        }

        if (elf_ppnt->p_offset <= elf_ex->e_phoff && elf_ex->e_phoff < elf_ppnt->p_offset + elf_ppnt->p_filesz)
            phdr_addr = elf_ex->e_phoff - elf_ppnt->p_offset + elf_ppnt->p_vaddr;

        k = elf_ppnt->p_vaddr;
        if ((elf_ppnt->p_flags & PF_X) && k < start_code)
            start_code = k;
        if (start_data < k)
            start_data = k;

        if (!elf_segment_fits(k, elf_ppnt->p_filesz, elf_ppnt->p_memsz)) {
            retval = -EINVAL;
            goto out_free_dentry;
        }

        k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        if ((elf_ppnt->p_flags & PF_X) && end_code < k)
            end_code = k;
        if (end_data < k)
            end_data = k;
        k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
        if (k > elf_brk) {
            bss_prot = elf_prot;
            elf_brk = k;
        }
    }

    e_entry = elf_ex->e_entry + load_bias;
    phdr_addr += load_bias;
    elf_bss += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    retval = set_brk(elf_bss, elf_brk, bss_prot);
    if (retval)
        goto out_free_dentry;
    if (likely(elf_bss != elf_brk) && unlikely(padzero(elf_bss))) {
        retval = -EFAULT;
        goto out_free_dentry;
    }

    if (interpreter) {
        elf_entry = load_elf_interp(interp_elf_ex, interpreter, load_bias, interp_elf_phdata);
        if (!IS_ERR_VALUE(elf_entry)) {
            interp_load_addr = elf_entry;
            elf_entry += interp_elf_ex->e_entry;
        }
        if (BAD_ADDR(elf_entry)) {
            retval = IS_ERR_VALUE(elf_entry) ? (int)elf_entry : -EINVAL;
            goto out_free_dentry;
        }
        allow_write_access(interpreter);
        fput(interpreter);
        interpreter = nullptr;
        kfree(interp_elf_ex);
        interp_elf_ex = nullptr;
        kfree(interp_elf_phdata);
        interp_elf_phdata = nullptr;
    } else {
        elf_entry = e_entry;
        if (BAD_ADDR(elf_entry)) {
            retval = -EINVAL;
            goto out_free_dentry;
        }
    }

    kfree(elf_phdata);
    elf_phdata = nullptr;
    set_binfmt(&elf_format);
    retval = arch_setup_additional_pages(bprm, interp_load_addr != 0);
    if (retval < 0)
        goto out;

    retval = create_elf_tables(bprm, elf_ex, interp_load_addr, e_entry, phdr_addr);
    if (retval < 0)
        goto out;

    mm = current->mm;
    mm->end_code = end_code;
    mm->start_code = start_code;
    mm->start_data = start_data;
    mm->end_data = end_data;
    mm->start_stack = bprm->p;

    if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
        if (elf_ex->e_type == ET_DYN && !interp_load_addr && !interpreter)
            mm->brk = mm->start_brk = ELF_ET_DYN_BASE;
        mm->brk = mm->start_brk = arch_randomize_brk(mm);
    }

    if (current->personality & MMAP_PAGE_ZERO)
        (void)vm_mmap_pgoff(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, 0);

    {
        struct pt_regs *regs = task_pt_regs(current);
        regs->ARM_r0 = 0;
        finalize_exec(bprm);
        start_thread(regs, elf_entry, bprm->p);
    }
    retval = 0;
out:
    return retval;

out_free_dentry:
    kfree(interp_elf_ex);
    kfree(interp_elf_phdata);
out_free_file:
    if (interpreter) {
        allow_write_access(interpreter);
        fput(interpreter);
    }
out_free_ph:
    kfree(elf_phdata);
    goto out;
}

static int __init init_elf_binfmt(void)
{
    register_binfmt(&elf_format);
    return 0;
}
// After the script loader (core level), so that scripts are tried first.
core_initcall_sync(init_elf_binfmt);
