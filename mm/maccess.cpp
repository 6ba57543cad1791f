// Fault-tolerant reads of kernel memory.
#include <norix/maccess.h>
#include <norix/errno.h>
#include <norix/preempt.h>
#include <asm/memory.h>

// One byte through an instruction that has an exception-table entry: a
// fault resumes at the fix-up, which reports -EFAULT.
static inline long get_kernel_byte_nofault(u8 *dst, const u8 *src)
{
    long err = 0;
    unsigned int val = 0;
    asm volatile("1:  ldrb    %1, [%2]\n"
                 "2:\n"
                 "    .pushsection .text.fixup, \"ax\"\n"
                 "    .align  2\n"
                 "3:  mov     %0, %3\n"
                 "    b       2b\n"
                 "    .popsection\n"
                 "    .pushsection __ex_table, \"a\"\n"
                 "    .align  3\n"
                 "    .long   1b, 3b\n"
                 "    .popsection\n"
                 : "+r"(err), "+r"(val)
                 : "r"(src), "i"(-EFAULT)
                 : "memory");
    if (!err)
        *dst = (u8)val;
    return err;
}

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
    unsigned long start = (unsigned long)src;
    // User addresses would be resolved through the current address space.
    if (start < TASK_SIZE || start + size < start)
        return -EFAULT;

    long err = 0;
    preempt_disable();
    for (size_t i = 0; i < size && !err; i++)
        err = get_kernel_byte_nofault((u8 *)dst + i, (const u8 *)src + i);
    preempt_enable();
    return err;
}
