#pragma once
// Requests to the user-space module loader: 0 when it ran and succeeded,
// its positive exit status when it failed, a negative error when it could
// not be run.
#include <norix/compiler.h>

int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
#define request_module(...) __request_module(true, __VA_ARGS__)
