// Module requests for host tests: there is no module loader to run.
#include <norix/kmod.h>
#include <norix/errno.h>

__attribute__((weak)) int __request_module(bool wait, const char *fmt, ...) { return -ENOENT; }
