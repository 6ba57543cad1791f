// Placeholders for calls into work of other areas that has not landed yet.
#include <norix/mm.h>
#include <norix/fs.h>
#include <norix/pagemap.h>
#include <norix/writeback.h>
#include <norix/uio.h>
#include <norix/err.h>
#include <norix/sched.h>


#ifndef __NORIX_HOST__
// smp: inner-shareable invalidation reaches every CPU of the cluster.
__attribute__((weak)) void flush_tlb_mm(struct mm_struct *mm)
{
    unsigned long asid = ASID(&mm->context);
    __asm__ __volatile__("dsb ishst\n\t"
                         "mcr p15, 0, %0, c8, c3, 2\n\t" // TLBIASIDIS
                         "dsb ish\n\t"
                         "isb"
                         :
                         : "r"(asid)
                         : "memory");
}

// smp: as flush_tlb_mm, one page at a time.
__attribute__((weak)) void __flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    unsigned long asid = ASID(&mm->context);
    if (end - start > 64 * PAGE_SIZE) {
        flush_tlb_mm(mm);
        return;
    }
    __asm__ __volatile__("dsb ishst" ::: "memory");
    for (unsigned long addr = start & PAGE_MASK; addr < end; addr += PAGE_SIZE)
        __asm__ __volatile__("mcr p15, 0, %0, c8, c3, 1" : : "r"(addr | asid) : "memory"); // TLBIMVAIS
    __asm__ __volatile__("dsb ish\n\t"
                         "isb" ::: "memory");
}
#endif


// futex: nobody can wait on a futex word yet.
__attribute__((weak)) int do_futex_wake(int *uaddr, int nr_wake) { return 0; }


// boot: no branch-predictor hardening is needed on the reference board.
__attribute__((weak)) void harden_branch_predictor(void) {}

// mount: the buffered tail of a direct write is written back and dropped
// from the cache so it reaches the device like the direct part.
__attribute__((weak)) ssize_t direct_write_fallback(struct kiocb *iocb, struct iov_iter *iter, ssize_t direct_written,
                                                    ssize_t buffered_written)
{
    struct address_space *mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos - buffered_written;
    loff_t end = iocb->ki_pos - 1;

    if (buffered_written < 0)
        return direct_written ? direct_written : buffered_written;
    int err = filemap_write_and_wait_range(mapping, pos, end);
    if (err < 0) {
        iocb->ki_pos -= buffered_written;
        return direct_written ? direct_written : err;
    }
    invalidate_mapping_pages(mapping, (pgoff_t)(pos >> PAGE_SHIFT), (pgoff_t)(end >> PAGE_SHIFT));
    return direct_written + buffered_written;
}

struct gendisk;
// block (cgroup I/O controller): no block cgroup is ever congested.
__attribute__((weak)) bool blk_cgroup_congested(void) { return false; }
// block (cgroup I/O controller): nothing throttles a task against a disk.
__attribute__((weak)) void blkcg_schedule_throttle(struct gendisk *disk, bool use_memdelay) {}
