// Placeholders for what program loading and the initial RAM file system
// call in areas still being built. Each is weak: the real definition
// replaces it when it lands.
#include <norix/errno.h>
#include <norix/mount.h>

// kmod (module requests): no module can be loaded, so a request fails at once.
__attribute__((weak)) int request_module(const char *fmt, ...) { return -ENOENT; }





// mm: the memory report of a failed start-up allocation.
__attribute__((weak)) void show_mem(void) {}
