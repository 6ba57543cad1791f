// Placeholders for what loop devices, RAM disks and block ioctls call in
// areas still being built; each real definition replaces its line here.
#include <norix/blkdev.h>
#include <norix/fs.h>
#include <norix/libfs.h>
#include <norix/compiler.h>
#include <norix/errno.h>
#include <norix/kernel.h>

// writeback (sync): write a file's dirty data and metadata.
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
__weak int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, LLONG_MAX, datasync); }

