// Placeholders for calls into work that has not landed yet.
#include <norix/mount.h>
#include <norix/dcache.h>

// vfs (the mount tree): with no mounts attached, no dentry carries a mount
// to detach.
__attribute__((weak)) void detach_mounts(struct dentry *dentry) {}
