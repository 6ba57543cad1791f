#pragma once
// Formatted output into buffers and formatted input from strings
// (lib/vsprintf*.cpp). The kernel's printf knows the %p extensions and
// refuses %n.
#include <norix/compiler.h>
#include <norix/gfp_types.h>
#include <stdarg.h>

// Host tests use the C library's versions of the C names unless they
// force-include host/kernel_libc_names.h (see norix/string.h).
#if defined(__NORIX_HOST__) && !defined(NORIX_HOST_KERNEL_LIBC)
#include <stdio.h>
#else
extern "C" {
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int vsscanf(const char *buf, const char *fmt, va_list args) __scanf(2, 0);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);
}
#endif

// As vsnprintf, but the result is what was stored (at most size - 1).
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);

// Decimal digits of num right-aligned in width; no NUL. 0 when it does not
// fit in size.
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

// Binary printf: vbin_printf stores the arguments of fmt in a word buffer
// (size in 32-bit words; the result is the words needed); bstr_printf
// formats them later like vsnprintf.
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...) __printf(3, 4);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

// Argument of %pV: a nested format and its arguments.
struct va_format {
    const char *fmt;
    va_list *va;
};

// %pK policy (sysctl kernel.kptr_restrict): 0 hashed, 1 real value for
// privileged tasks, 2 always zeros.
extern int kptr_restrict;
// Stores the hash plain %p prints for ptr; -EBUSY before the key exists.
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);

char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3) __malloc;
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0) __malloc;
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
