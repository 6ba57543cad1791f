// Checksumming copies from user memory: the copy goes through the faulting
// user primitive, then the copied bytes are summed in kernel memory.
#include <norix/checksum.h>
#include <norix/uaccess.h>

__wsum csum_partial_copy_from_user(const void *src, void *dst, int len)
{
    if (raw_copy_from_user(dst, src, len))
        return 0;
    return csum_partial(dst, len, ~0u);
}

__wsum csum_and_copy_from_user(const void *src, void *dst, int len)
{
    if (!access_ok(src, len))
        return 0;
    return csum_partial_copy_from_user(src, dst, len);
}
