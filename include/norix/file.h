#pragma once
// Open files as the rest of the kernel uses them: allocation and release,
// descriptor lookups, open, read, write, seek and directory reading.
#include <norix/fs.h>
#include <norix/fcntl.h>
#include <norix/fdtable.h>

struct cred;
struct path;
struct filename;
struct kstat;
struct vfsmount;

#include <norix/namei.h>
#include <norix/mount.h>

// The mount tree's: a file on a detached tree dissolves it when released.
void dissolve_on_fput(struct vfsmount *mnt);

// ---- File objects ----
struct files_stat_struct {
    unsigned long nr_files;
    unsigned long nr_free_files; // always 0
    unsigned long max_files;
};
extern struct files_stat_struct files_stat;

void files_init(void);
void files_maxfiles_init(void);
unsigned long get_max_files(void);
unsigned long get_nr_files(void);
void proc_nr_files(void);
struct file *alloc_empty_file(int flags, const struct cred *cred);
struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred);
struct file *alloc_empty_backing_file(int flags, const struct cred *cred);
struct path *backing_file_real_path(struct file *f);
struct file *alloc_file(const struct path *path, int flags, const struct file_operations *fops);
struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops);
// A file on an internal mount, its dentry in no directory.
struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
                               const struct file_operations *fops);
void __fput_sync(struct file *file);
void flush_delayed_fput(void);
static inline bool file_count_positive(struct file *f) { return atomic_long_read(&f->f_count) > 0; }
#define file_count(f) atomic_long_read(&(f)->f_count)

// ---- Descriptor lookups ----
// The result of a light lookup, in one word: the file and two flags in its
// low bits.
#define FDPUT_FPUT 1 // a reference was taken: fdput drops it
#define FDPUT_POS_UNLOCK 2 // f_pos_lock is held: fdput_pos releases it
struct fd {
    unsigned long word;
};
static inline struct file *fd_file(struct fd f) { return (struct file *)(f.word & ~3UL); }
static inline unsigned int fd_flags(struct fd f) { return f.word & 3; }
static inline bool fd_empty(struct fd f) { return !f.word; }

struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *fget_task(struct task_struct *task, unsigned int fd);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
static inline struct fd fdget(unsigned int fd) { return { __fdget(fd) }; }
static inline struct fd fdget_raw(unsigned int fd) { return { __fdget_raw(fd) }; }
static inline struct fd fdget_pos(unsigned int fd) { return { __fdget_pos(fd) }; }
static inline void fdput(struct fd f)
{
    if (fd_flags(f) & FDPUT_FPUT)
        fput(fd_file(f));
}
static inline void fdput_pos(struct fd f)
{
    if (fd_flags(f) & FDPUT_POS_UNLOCK)
        __f_unlock_pos(fd_file(f));
    fdput(f);
}

int get_unused_fd_flags(unsigned flags);
int __get_unused_fd_flags(unsigned flags, unsigned long nofile);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
int close_fd(unsigned int fd);
struct file *close_fd_get_file(unsigned int fd);
struct file *__close_fd_get_file(unsigned int fd);
int replace_fd(unsigned fd, struct file *file, unsigned flags);
int f_dupfd(unsigned int from, struct file *file, unsigned flags);
int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int receive_fd(struct file *file, unsigned int o_flags);
int __receive_fd(struct file *file, int *ufd, unsigned int o_flags);
int receive_fd_replace(int new_fd, struct file *file, unsigned int o_flags);

// ---- Open and close ----
struct open_how build_open_how(int flags, umode_t mode);
struct open_flags;
[[nodiscard]] int build_open_flags(const struct open_how *how, struct open_flags *op);
long do_sys_openat2(int dfd, const char *filename, struct open_how *how);
long do_sys_open(int dfd, const char *filename, int flags, umode_t mode);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode);
struct file *dentry_open(const struct path *path, int flags, const struct cred *cred);
struct file *kernel_file_open(const struct path *path, int flags, struct inode *inode, const struct cred *cred);
struct file *dentry_create(const struct path *path, int flags, umode_t mode, const struct cred *cred);
struct file *backing_file_open(const struct path *user_path, int flags, const struct path *real_path,
                               const struct cred *cred);
int vfs_open(const struct path *path, struct file *file);
int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *));
int finish_no_open(struct file *file, struct dentry *dentry);
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
int stream_open(struct inode *inode, struct file *filp);
int filp_flush(struct file *filp, fl_owner_t id);
int filp_close(struct file *filp, fl_owner_t id);

// ---- Reading and writing ----
// A read happened: the access time moves unless the opener asked not.
static inline void file_accessed(struct file *file)
{
    if (!(file->f_flags & O_NOATIME))
        touch_atime(&file->f_path);
}

#define RWF_HIPRI 0x1
#define RWF_DSYNC 0x2
#define RWF_SYNC 0x4
#define RWF_NOWAIT 0x8
#define RWF_APPEND 0x10
#define RWF_SUPPORTED 0x1f
typedef int rwf_t;

// The largest size a file opened without O_LARGEFILE may reach.
#define MAX_NON_LFS 0x7fffffffLL
#define OFFSET_MAX 0x7fffffffffffffffLL

static inline int iocb_flags_of(unsigned int f_flags)
{
    int res = 0;
    if (f_flags & O_APPEND)
        res |= IOCB_APPEND;
    if (f_flags & O_DIRECT)
        res |= IOCB_DIRECT;
    if (f_flags & O_DSYNC)
        res |= IOCB_DSYNC;
    if (f_flags & __O_SYNC)
        res |= IOCB_SYNC;
    return res;
}
static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp)
{
    *kiocb = (struct kiocb){ .ki_filp = filp, .ki_pos = 0, .ki_complete = nullptr, .private_ = nullptr,
                             .ki_flags = (int)filp->f_iocb_flags, .ki_ioprio = 0, .ki_waitq = nullptr };
}
static inline bool is_sync_kiocb(struct kiocb *kiocb) { return !kiocb->ki_complete; }

#define READ 0
#define WRITE 1
int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, rwf_t flags);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, rwf_t flags);
ssize_t vfs_iocb_iter_read(struct file *file, struct kiocb *iocb, struct iov_iter *iter);
ssize_t vfs_iocb_iter_write(struct file *file, struct kiocb *iocb, struct iov_iter *iter);
ssize_t __kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write_iter(struct file *file, struct iov_iter *from, loff_t *pos);
ssize_t __kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t ksys_read(unsigned int fd, char *buf, size_t count);
ssize_t ksys_write(unsigned int fd, const char *buf, size_t count);
ssize_t ksys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
ssize_t ksys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
int generic_write_checks_count(struct kiocb *iocb, loff_t *count);
int generic_write_check_limits(struct file *file, loff_t pos, loff_t *count);
int generic_file_rw_checks(struct file *file_in, struct file *file_out);

// ---- Seeking ----
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(struct file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(struct file *file, loff_t offset, int whence, loff_t size);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);

// ---- Reading directories ----
int iterate_dir(struct file *file, struct dir_context *ctx);
int wrap_directory_iterator(struct file *file, struct dir_context *ctx,
                            int (*iter)(struct file *, struct dir_context *));
