#pragma once
// The real root: the options that name it and the mount that puts it on "/"
// when the initial RAM file system has no init program.
#include <norix/types.h>
#include <norix/kdev_t.h>

// Device numbers that name no block device.
constexpr dev_t Root_RAM0 = MKDEV(1, 0);
constexpr dev_t Root_NFS = MKDEV(0, 255);
constexpr dev_t Root_CIFS = MKDEV(0, 254);
constexpr dev_t Root_Generic = MKDEV(0, 253);

extern dev_t ROOT_DEV;
// "root=" as written, and the "rootfstype=" list.
extern char saved_root_name[64];
extern char *root_fs_names;

void prepare_namespace(void);
void mount_root(char *root_device_name);
void mount_root_generic(char *name, char *pretty_name, int flags);
