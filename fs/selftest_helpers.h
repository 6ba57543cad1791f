// Helpers shared by the file-system boot self-checks.
#pragma once
#include <norix/fs.h>
#include <norix/mount.h>

// A directory made through the parent's inode operations, hashed so that
// walks find it and mounts can sit on it; nullptr on failure.
struct dentry *selftest_make_dir(struct dentry *parent, const char *name);
// Removes a directory selftest_make_dir made and drops its reference.
void selftest_remove_dir(struct dentry *parent, struct dentry *dentry);
// A fresh instance of `type` with the option string `data` (or none),
// attached on `where`; the caller's reference, or an error pointer.
struct vfsmount *selftest_mount(struct file_system_type *type, const struct path *where, const char *name,
                                const char *data);
// A fresh ramfs, named `name`, attached on `where`; the caller's reference,
// or an error pointer.
struct vfsmount *selftest_mount_ramfs(const struct path *where, const char *name);
// Waits (up to a second) for the deferred teardown of unmounted ramfs
// instances; false if one is still there.
bool selftest_ramfs_instances_gone(void);
