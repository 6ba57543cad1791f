// Placeholders for calls the name, attribute and start-up operations make
// into work that has not landed yet. Each is weak: the real definition
// replaces it.
#include <norix/compiler.h>
#include <norix/fs.h>
#include <norix/errno.h>

struct path;
struct qstr;

// notification: nobody watches a directory or file yet.
__weak void fsnotify_mkdir(struct inode *dir, struct dentry *dentry) {}
__weak void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry) {}
__weak void fsnotify_link_count(struct inode *inode) {}
__weak void fsnotify_unlink(struct inode *dir, struct dentry *dentry) {}
__weak void fsnotify_delete(struct inode *dir, struct inode *inode, struct dentry *dentry) {}
__weak void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const struct qstr *old_name, int isdir,
                          struct inode *target, struct dentry *moved)
{
}
__weak void fsnotify_modify(struct file *file) {}

// leases: no lease or delegation is ever granted, so none is broken.
__weak int __break_lease(struct inode *inode, unsigned int mode, unsigned int type) { return 0; }

// mounts (mount by name): no mount request can be served yet.
__weak int path_mount(const char *dev_name, struct path *path, const char *type_page, unsigned long flags,
                      void *data_page)
{
    return -ENODEV;
}
