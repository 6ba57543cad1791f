#pragma once
// Seq files: a producer writes records one at a time into a kernel buffer
// and fs/seq_file.cpp turns them into the byte stream read(2), pread(2) and
// lseek(2) see, regenerating from the first record when the reader seeks.
#include <norix/types.h>
#include <norix/compiler.h>
#include <norix/mutex.h>
#include <norix/list.h>
#include <norix/string.h>
#include <norix/cpumask.h>
#include <stdarg.h>

struct file;
struct inode;
struct path;
struct dentry;
struct kiocb;
struct iov_iter;
struct seq_operations;
struct seq_buf;

struct seq_file {
    char *buf;         // absent until the first read or seek
    size_t size;
    size_t from;       // first byte not yet handed out
    size_t count;      // bytes held; count == size marks an overflowed record
    size_t pad_until;
    loff_t index;      // iterator position
    loff_t read_pos;   // file position the buffer state stands for
    struct mutex lock;
    const struct seq_operations *op;
    int poll_event;
    struct file *file;
    void *private_;
};

struct seq_operations {
    void *(*start)(struct seq_file *m, loff_t *pos);
    void (*stop)(struct seq_file *m, void *v);
    void *(*next)(struct seq_file *m, void *v, loff_t *pos);
    int (*show)(struct seq_file *m, void *v);
};

// Returned by start for position 0 to stand for a header line.
#define SEQ_START_TOKEN ((void *)1)
// A show result that drops the record's text.
#define SEQ_SKIP 1

// Largest buffer (and single read transfer).
#define SEQ_MAX_BUF 0x7ffff000UL

static inline bool seq_has_overflowed(const struct seq_file *m) { return m->count == m->size; }

// The free space of the buffer for a producer that writes directly, with
// seq_commit to keep (num >= 0) or overflow (num < 0) what it wrote.
static inline size_t seq_get_buf(struct seq_file *m, char **bufp)
{
    if (m->count < m->size)
        *bufp = m->buf + m->count;
    else
        *bufp = nullptr;
    return m->size - m->count;
}
static inline void seq_commit(struct seq_file *m, int num)
{
    if (num < 0)
        m->count = m->size;
    else
        m->count += (size_t)num;
}

static inline struct file *seq_file_file(struct seq_file *m) { return m->file; }

int seq_open(struct file *file, const struct seq_operations *op);
int seq_release(struct inode *inode, struct file *file);
void *__seq_open_private(struct file *file, const struct seq_operations *ops, int psize);
int seq_open_private(struct file *file, const struct seq_operations *ops, int psize);
int seq_release_private(struct inode *inode, struct file *file);
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size);
int single_release(struct inode *inode, struct file *file);

ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos);
ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);

void seq_putc(struct seq_file *m, char c);
void seq_puts(struct seq_file *m, const char *s);
int seq_write(struct seq_file *m, const void *data, size_t len);
void seq_printf(struct seq_file *m, const char *fmt, ...) __printf(2, 3);
void seq_vprintf(struct seq_file *m, const char *fmt, va_list args) __printf(2, 0);
void seq_bprintf(struct seq_file *m, const char *fmt, const u32 *binary);
void seq_setwidth(struct seq_file *m, size_t size);
void seq_pad(struct seq_file *m, char c);
void seq_escape_mem(struct seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc);
void seq_escape(struct seq_file *m, const char *s, const char *esc);
char *mangle_path(char *s, const char *p, const char *esc);
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc);
void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
                               unsigned int width);
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii);

// Appends the text held in a seq_buf; 0, or -1 when it did not fit.
int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s);

struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct list_head *seq_list_start_rcu(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head_rcu(struct list_head *head, loff_t pos);
struct list_head *seq_list_next_rcu(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos);

void seq_file_init(void);

// The user namespace of the opener, for producers that translate IDs.
#include <norix/fs.h>
#include <norix/cred.h>
static inline struct user_namespace *seq_user_ns(struct seq_file *seq) { return seq->file->f_cred->user_ns; }
