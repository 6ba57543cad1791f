#pragma once
// Copying between kernel and user memory. A user range is valid when it
// lies wholly below TASK_SIZE; copies report the bytes they could not do.
#include <norix/types.h>
#include <norix/kernel.h>
#include <norix/bug.h>
#include <norix/sched.h>
#include <norix/preempt.h>
#include <asm/uaccess.h>

static inline bool access_ok(const void *addr, unsigned long size)
{
    return size <= TASK_SIZE && (unsigned long)addr <= TASK_SIZE - size;
}

// The primitives with user access opened around them and no range check
// of their own beyond the primitives' masking: bytes not copied.
static inline unsigned long raw_copy_from_user(void *to, const void *from, unsigned long n)
{
    unsigned int ua = uaccess_save_and_enable();
    n = arm_copy_from_user(to, from, n);
    uaccess_restore(ua);
    return n;
}
static inline unsigned long raw_copy_to_user(void *to, const void *from, unsigned long n)
{
    unsigned int ua = uaccess_save_and_enable();
    n = arm_copy_to_user(to, from, n);
    uaccess_restore(ua);
    return n;
}

// Both return the bytes not copied; a failed read zero-fills the rest of
// the destination, so callers never see stale kernel data.
unsigned long _copy_from_user(void *to, const void *from, unsigned long n);
unsigned long _copy_to_user(void *to, const void *from, unsigned long n);

static inline unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    if (WARN_ON_ONCE(n > (unsigned long)INT_MAX))
        return n;
    return _copy_from_user(to, from, n);
}

static inline unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    if (WARN_ON_ONCE(n > (unsigned long)INT_MAX))
        return n;
    return _copy_to_user(to, from, n);
}

// Zero user memory; returns the bytes not cleared (all of them for a range
// that is not a user range).
unsigned long clear_user(void *to, unsigned long n);

// Single values: 0 or -EFAULT; a failed read stores 0.
#define get_user(x, ptr) arm_get_user((x), (ptr))
#define put_user(x, ptr) arm_put_user((x), (ptr))

// While page faults are disabled a user fault is not served: the access
// fails through its fix-up. Also the mark of atomic user copies.
static inline void pagefault_disable(void)
{
    current->pagefault_disabled++;
    barrier();
}
static inline void pagefault_enable(void)
{
    barrier();
    current->pagefault_disabled--;
}
static inline bool pagefault_disabled(void) { return current->pagefault_disabled != 0; }
// The fault handler must not sleep or serve the fault.
static inline bool faulthandler_disabled(void) { return pagefault_disabled() || in_atomic(); }

// 0 or -EFAULT; never takes a page fault.
long copy_to_user_nofault(void *dst, const void *src, size_t size);
long copy_from_user_nofault(void *dst, const void *src, size_t size);

// Fault user pages in ahead of an atomic copy; both return the bytes not
// faulted in (all of them for a range outside user space).
size_t fault_in_readable(const void *uaddr, size_t size);
size_t fault_in_safe_writeable(const void *uaddr, size_t size);
// Writes a zero byte to every page it faults in.
size_t fault_in_writeable(void *uaddr, size_t size);
size_t fault_in_subpage_writeable(void *uaddr, size_t size);

// A zero-terminated kernel copy of len bytes of user memory (kfree it), or
// an error pointer.
void *memdup_user_nul(const void *src, size_t len);
// Length of the copied string, count without a NUL within count bytes, or
// -EFAULT.
long strncpy_from_user(char *dst, const char *src, long count);
// Size of a user string with its NUL when at most n, above n when longer,
// 0 on a fault.
long strnlen_user(const char *src, long n);
