// The registry of file-system types, in registration order. Every type is
// built in (no loadable modules), so a type is pinned by being registered
// and nothing is loaded on demand.
#include <norix/fs.h>
#include <norix/rwlock.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>
#include <norix/rcupdate.h>
#include <norix/seq_buf.h>

static struct file_system_type *file_systems;
static DEFINE_RWLOCK(file_systems_lock);

// Built-in types have no module to pin.
static inline bool try_module_get(struct module *m) { return true; }
static inline void module_put(struct module *m) {}

struct file_system_type *get_filesystem(struct file_system_type *fs)
{
    (void)try_module_get(fs->owner);
    return fs;
}

void put_filesystem(struct file_system_type *fs) { module_put(fs->owner); }

static struct file_system_type **find_filesystem(const char *name, unsigned len)
{
    struct file_system_type **p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
            break;
    return p;
}

int register_filesystem(struct file_system_type *fs)
{
    int res = 0;
    struct file_system_type **p;

    BUG_ON(strchr(fs->name, '.'));
    if (fs->next)
        return -EBUSY;
    write_lock(&file_systems_lock);
    p = find_filesystem(fs->name, (unsigned)strlen(fs->name));
    if (*p)
        res = -EBUSY;
    else
        *p = fs;
    write_unlock(&file_systems_lock);
    return res;
}

int unregister_filesystem(struct file_system_type *fs)
{
    struct file_system_type **tmp;

    write_lock(&file_systems_lock);
    tmp = &file_systems;
    while (*tmp) {
        if (fs == *tmp) {
            *tmp = fs->next;
            fs->next = nullptr;
            write_unlock(&file_systems_lock);
            synchronize_rcu();
            return 0;
        }
        tmp = &(*tmp)->next;
    }
    write_unlock(&file_systems_lock);
    return -EINVAL;
}

static struct file_system_type *__get_fs_type(const char *name, unsigned len)
{
    struct file_system_type *fs;

    read_lock(&file_systems_lock);
    fs = *find_filesystem(name, len);
    if (fs && !try_module_get(fs->owner))
        fs = nullptr;
    read_unlock(&file_systems_lock);
    return fs;
}

struct file_system_type *get_fs_type(const char *name)
{
    const char *dot = strchr(name, '.');
    unsigned len = dot ? (unsigned)(dot - name) : (unsigned)strlen(name);

    struct file_system_type *fs = __get_fs_type(name, len);
    // "type.subtype" names only types that carry subtypes.
    if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        put_filesystem(fs);
        fs = nullptr;
    }
    return fs;
}

int list_bdev_fs_names(char *buf, size_t size)
{
    struct file_system_type *p;
    int count = 0;

    read_lock(&file_systems_lock);
    for (p = file_systems; p; p = p->next) {
        if (!(p->fs_flags & FS_REQUIRES_DEV))
            continue;
        size_t len = strlen(p->name) + 1;
        if (len > size) {
            pr_warn("%s: truncating file system list\n", __func__);
            break;
        }
        memcpy(buf, p->name, len);
        buf += len;
        size -= len;
        count++;
    }
    read_unlock(&file_systems_lock);
    return count;
}

void filesystems_proc_show(struct seq_buf *m)
{
    struct file_system_type *tmp;

    read_lock(&file_systems_lock);
    for (tmp = file_systems; tmp; tmp = tmp->next)
        seq_buf_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
    read_unlock(&file_systems_lock);
}

// The three questions of sysfs(2): a type's index by name, a type's name
// by index, the number of types. The system call copies the names in and
// out around these.
int fs_index(const char *name)
{
    struct file_system_type *tmp;
    int err, index;

    err = -EINVAL;
    read_lock(&file_systems_lock);
    for (tmp = file_systems, index = 0; tmp; tmp = tmp->next, index++) {
        if (strcmp(tmp->name, name) == 0) {
            err = index;
            break;
        }
    }
    read_unlock(&file_systems_lock);
    return err;
}

struct file_system_type *fs_type_by_index(unsigned int index)
{
    struct file_system_type *tmp;

    read_lock(&file_systems_lock);
    for (tmp = file_systems; tmp && index > 0; tmp = tmp->next, index--)
        ;
    if (tmp && !try_module_get(tmp->owner))
        tmp = nullptr;
    read_unlock(&file_systems_lock);
    return tmp;
}

int fs_maxindex(void)
{
    struct file_system_type *tmp;
    int index;

    read_lock(&file_systems_lock);
    for (tmp = file_systems, index = 0; tmp; tmp = tmp->next, index++)
        ;
    read_unlock(&file_systems_lock);
    return index;
}
