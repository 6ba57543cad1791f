#pragma once
// Formatted output into buffers and formatted input from strings
// (lib/vsprintf.cpp). The kernel's printf knows the %p extensions.
#include <norix/compiler.h>
#include <norix/gfp_types.h>
#include <stdarg.h>

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int vsscanf(const char *buf, const char *fmt, va_list args) __scanf(2, 0);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);

char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3) __malloc;
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0) __malloc;
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
