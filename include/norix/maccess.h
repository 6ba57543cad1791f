#pragma once
// Reading kernel memory that may not be mapped: a fault ends the copy with
// -EFAULT instead of an oops. For debugging output that follows pointers
// it cannot trust.
#include <norix/types.h>

// 0, or -EFAULT (and an unspecified part of dst written) when any byte of
// the source cannot be read or does not lie in kernel space.
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
