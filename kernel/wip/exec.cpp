// Placeholders for what program loading and the initial RAM file system
// call in areas still being built. Each is weak: the real definition
// replaces it when it lands.
#include <norix/errno.h>
#include <norix/mount.h>

// kmod (module requests): no module can be loaded, so a request fails at once.
__attribute__((weak)) int request_module(const char *fmt, ...) { return -ENOENT; }

// mount: set-user-ID bits count unless the mount says nosuid.
__attribute__((weak)) bool mnt_may_suid(struct vfsmount *mnt) { return !(mnt->mnt_flags & MNT_NOSUID); }


// user-mode helpers: none run yet, so there is nothing to enable.
__attribute__((weak)) int __usermodehelper_set_disable_depth(int depth) { return 0; }
// mm: the memory report of a failed start-up allocation.
__attribute__((weak)) void show_mem(void) {}
