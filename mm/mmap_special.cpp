// Areas the kernel installs itself (signal page, vectors, uprobes slots):
// their pages come from a page array, and they can neither be split nor
// expanded. Also the insertion of a fully prepared area.
#include <norix/mm.h>
#include <norix/mm_fault.h>
#include <norix/sched.h>
#include <norix/bug.h>
#include <asm/pgtable.h>
#include "vma_internal.h"

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
    unsigned long charged = vma_pages(vma);

    if (find_vma_intersection(mm, vma->vm_start, vma->vm_end))
        return -ENOMEM;
    if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)charged))
        return -ENOMEM;
    // Later merges and splits of an anonymous area need offsets that
    // match its addresses.
    if (vma_is_anonymous(vma)) {
        BUG_ON(vma->anon_vma);
        vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
    }
    if (vma_link(mm, vma)) {
        if (vma->vm_flags & VM_ACCOUNT)
            vm_unacct_memory((long)charged);
        return -ENOMEM;
    }
    return 0;
}

static void special_mapping_close(struct vm_area_struct *vma) {}

static int special_mapping_split(struct vm_area_struct *vma, unsigned long addr)
{
    // Special mappings are whole or nothing.
    return -EINVAL;
}

static const char *special_mapping_name(struct vm_area_struct *vma)
{
    return ((struct vm_special_mapping *)vma->vm_private_data)->name;
}

static int special_mapping_mremap(struct vm_area_struct *new_vma)
{
    struct vm_special_mapping *sm = (struct vm_special_mapping *)new_vma->vm_private_data;

    if (WARN_ON_ONCE(current->mm != new_vma->vm_mm))
        return -EFAULT;
    if (sm->mremap)
        return sm->mremap(sm, new_vma);
    return 0;
}

static vm_fault_t special_mapping_fault(struct vm_fault *vmf);

static const struct vm_operations_struct special_mapping_vmops = {
    .close = special_mapping_close,
    .may_split = special_mapping_split,
    .mremap = special_mapping_mremap,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};

static const struct vm_operations_struct legacy_special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

static vm_fault_t special_mapping_fault(struct vm_fault *vmf)
{
    struct vm_area_struct *vma = vmf->vma;
    pgoff_t pgoff;
    struct page **pages;

    if (vma->vm_ops == &legacy_special_mapping_vmops) {
        pages = (struct page **)vma->vm_private_data;
    } else {
        struct vm_special_mapping *sm = (struct vm_special_mapping *)vma->vm_private_data;
        if (sm->fault)
            return sm->fault(sm, vmf->vma, vmf);
        pages = sm->pages;
    }

    for (pgoff = vmf->pgoff; pgoff && *pages; ++pages)
        pgoff--;
    if (*pages) {
        struct page *page = *pages;
        get_page(page);
        vmf->page = page;
        return 0;
    }
    return VM_FAULT_SIGBUS;
}

static struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr,
                                                        unsigned long len, unsigned long vm_flags, void *priv,
                                                        const struct vm_operations_struct *ops)
{
    struct vm_area_struct *vma = vm_area_alloc(mm);
    if (unlikely(!vma))
        return (struct vm_area_struct *)ERR_PTR(-ENOMEM);

    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_pgoff = 0;
    vm_flags_init(vma, (vm_flags_t)((vm_flags | mm->def_flags | VM_DONTEXPAND) & ~VM_LOCKED_MASK));
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vma->vm_ops = ops;
    vma->vm_private_data = priv;

    int ret = insert_vm_struct(mm, vma);
    if (ret) {
        vm_area_free(vma);
        return (struct vm_area_struct *)ERR_PTR(ret);
    }
    vm_stat_account(mm, vma->vm_flags, (long)(len >> PAGE_SHIFT));
    return vma;
}

bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm)
{
    return vma->vm_private_data == sm &&
           (vma->vm_ops == &special_mapping_vmops || vma->vm_ops == &legacy_special_mapping_vmops);
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long vm_flags, const struct vm_special_mapping *sm)
{
    return __install_special_mapping(mm, addr, len, vm_flags, (void *)sm, &special_mapping_vmops);
}

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long vm_flags,
                            struct page **pages)
{
    struct vm_area_struct *vma =
        __install_special_mapping(mm, addr, len, vm_flags, (void *)pages, &legacy_special_mapping_vmops);
    return PTR_ERR_OR_ZERO(vma);
}
