// Faulting user pages in ahead of a copy that must not fault: one byte of
// every page is touched through the ordinary user-access path.
#include <norix/uaccess.h>
#include <norix/mm.h>

// Touch the byte at the start address, then the first byte of every
// following page; the bytes not covered when an access faulted.
template <typename Touch> static size_t fault_in_range(const void *uaddr, size_t size, Touch touch)
{
    if (!size)
        return 0;
    if (!access_ok(uaddr, size))
        return size;
    // Below the top of user space: the page-aligned end cannot wrap.
    unsigned long start = (unsigned long)uaddr;
    unsigned long end = PAGE_ALIGN(start + size);
    unsigned long addr = start;
    while (addr < end) {
        if (touch((unsigned char *)addr))
            break;
        addr = (addr & PAGE_MASK) + PAGE_SIZE;
    }
    if (addr - start >= size)
        return 0;
    return size - (addr - start);
}

size_t fault_in_readable(const void *uaddr, size_t size)
{
    return fault_in_range(uaddr, size, [](unsigned char *p) {
        unsigned char c;
        return get_user(c, p) != 0;
    });
}

// Stores a zero byte in every page: the caller is about to overwrite the
// range anyway.
size_t fault_in_writeable(void *uaddr, size_t size)
{
    return fault_in_range(uaddr, size, [](unsigned char *p) { return put_user((unsigned char)0, p) != 0; });
}

size_t fault_in_subpage_writeable(void *uaddr, size_t size) { return fault_in_writeable(uaddr, size); }
