// vm areas: runs of kernel virtual pages described by a vm_struct, taken
// from the area allocator, and the areas registered before it starts.
#include "vmalloc_internal.h"
#include <norix/rbtree.h>
#include <norix/slab.h>
#include <norix/percpu.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/err.h>
#include <norix/kernel.h>

struct vm_struct *vmlist;

bool is_vmalloc_addr(const void *x)
{
    unsigned long addr = (unsigned long)x;
    return addr >= VMALLOC_START && addr < VMALLOC_END;
}

bool is_vmalloc_or_module_addr(const void *x)
{
    unsigned long addr = (unsigned long)x;
    if (addr >= MODULES_VADDR && addr < MODULES_END)
        return true;
    return is_vmalloc_addr(x);
}

void vm_area_add_early(struct vm_struct *vm)
{
    BUG_ON(vmap_initialized);
    struct vm_struct *tmp, **p;
    for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
        if (tmp->addr >= vm->addr) {
            BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
            break;
        }
        BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
    }
    vm->next = *p;
    *p = vm;
}

void vm_area_register_early(struct vm_struct *vm, size_t align)
{
    BUG_ON(vmap_initialized);
    unsigned long addr = ALIGN(VMALLOC_START, align);
    struct vm_struct *cur, **p;
    for (p = &vmlist; (cur = *p) != nullptr; p = &cur->next) {
        if ((unsigned long)cur->addr - addr >= vm->size)
            break;
        addr = ALIGN((unsigned long)cur->addr + cur->size, align);
    }
    BUG_ON(addr > VMALLOC_END - vm->size);
    vm->addr = (void *)addr;
    vm->next = *p;
    *p = vm;
}

void vmalloc_init(void)
{
    vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), alignof(void *), SLAB_PANIC, nullptr);
    for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
        struct vmap_area *va = static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
        if (WARN_ON_ONCE(!va))
            continue;
        RB_CLEAR_NODE(&va->rb_node);
        INIT_LIST_HEAD(&va->list);
        va->va_start = (unsigned long)tmp->addr;
        va->va_end = va->va_start + tmp->size;
        va->vm = tmp;
        insert_vmap_area(va, &vmap_area_root, &vmap_area_list);
    }
    vmap_block_queues_init();
    vfree_deferred_init();
    vmap_init_free_space();
    vmap_initialized = true;
}

namespace {

void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags, const void *caller)
{
    spin_lock(&vmap_area_lock);
    vm->flags = flags;
    vm->addr = (void *)va->va_start;
    vm->size = va->va_end - va->va_start;
    vm->caller = caller;
    va->vm = vm;
    spin_unlock(&vmap_area_lock);
}

} // namespace

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
                                     unsigned long flags, unsigned long start, unsigned long end, int node,
                                     gfp_t gfp_mask, const void *caller)
{
    size = ALIGN(size, 4096ul);
    if (unlikely(!size))
        return nullptr;
    if (flags & VM_IOREMAP) {
        // The smallest power of two covering the size, within 4 KiB..512 KiB.
        unsigned int order = sizeof(long) * 8 - __builtin_clzl(size - 1);
        align = 1ul << clamp(order, 12u, 19u);
    }
    struct vm_struct *area =
        static_cast<struct vm_struct *>(kzalloc(sizeof(*area), (gfp_mask & 0xbece0u) | __GFP_ZERO));
    if (unlikely(!area))
        return nullptr;
    if (!(flags & VM_NO_GUARD))
        size += 4096;
    struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask, 0);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    setup_vmalloc_vm(area, va, flags, caller);
    return area;
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end, const void *caller)
{
    return __get_vm_area_node(size, 1, 12, flags, start, end, -1, GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
    return __get_vm_area_node(size, 1, 12, flags, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL,
                              __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
    return __get_vm_area_node(size, 1, 12, flags, VMALLOC_START, VMALLOC_END, -1, GFP_KERNEL, caller);
}

struct vm_struct *find_vm_area(const void *addr)
{
    struct vmap_area *va = find_vmap_area((unsigned long)addr);
    return va ? va->vm : nullptr;
}
