// Placeholders for what fcntl calls in areas not built yet. Each is weak:
// the real definition replaces it when it lands.
#include <norix/fcntl.h>
#include <norix/file.h>
#include <norix/errno.h>

struct flock;
struct flock64;
// locks (record locks, leases): not built; every request is refused.
__attribute__((weak)) int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock) { return -EINVAL; }
__attribute__((weak)) int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock)
{
    return -EINVAL;
}
__attribute__((weak)) int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *flock) { return -EINVAL; }
__attribute__((weak)) int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *flock)
{
    return -EINVAL;
}
__attribute__((weak)) int fcntl_setlease(unsigned int fd, struct file *filp, int arg) { return -EINVAL; }
__attribute__((weak)) int fcntl_getlease(struct file *filp) { return -EINVAL; }
// dnotify: not built.
__attribute__((weak)) int fcntl_dirnotify(int fd, struct file *filp, unsigned int arg) { return -EINVAL; }
// tmpfs (memfd seals): no sealable files yet.
__attribute__((weak)) long memfd_fcntl(struct file *file, unsigned int cmd, unsigned int arg) { return -EINVAL; }

struct file_dedupe_range;
// names (space reservation): not built yet.
__attribute__((weak)) int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len) { return -EOPNOTSUPP; }
// Cloning and deduplication of ranges: not built; no file system shares
// extents.
__attribute__((weak)) loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out,
                                                  loff_t pos_out, loff_t len, unsigned int remap_flags)
{
    return -EOPNOTSUPP;
}
__attribute__((weak)) int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same) { return -EOPNOTSUPP; }
