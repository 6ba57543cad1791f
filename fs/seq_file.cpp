// Seq files: records produced one at a time through start/next/show/stop
// are buffered whole and handed to readers in whatever pieces they ask for.
// A record that does not fit makes the buffer double and the record be
// produced again; a seek regenerates the records from the first.
#include <norix/seq_file.h>
#include <norix/seq_buf.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/uio.h>
#include <norix/slab.h>
#include <norix/err.h>
#include <norix/bug.h>
#include <norix/printk.h>
#include <norix/ratelimit.h>
#include <norix/sprintf.h>
#include <norix/string_helpers.h>
#include <norix/hexdump.h>
#include <norix/dcache.h>
#include <norix/rculist.h>
#include <norix/percpu.h>
#include <norix/sched.h>
#include <norix/fs_struct.h>
#include <norix/init.h>
#include <norix/panic.h>
#include <norix/mm.h>

static struct kmem_cache *seq_file_cache;

static void *seq_buf_alloc(size_t size)
{
    if (unlikely(size > SEQ_MAX_BUF))
        return nullptr;
    return kvmalloc(size, GFP_KERNEL_ACCOUNT);
}

static void seq_set_overflow(struct seq_file *m) { m->count = m->size; }

int seq_open(struct file *file, const struct seq_operations *op)
{
    WARN_ON(file->private_data);
    struct seq_file *p = (struct seq_file *)kmem_cache_zalloc(seq_file_cache, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    file->private_data = p;
    mutex_init(&p->lock);
    p->op = op;
    p->file = file;
    // A seq file's position is the text offset of its records: a write at
    // a position means nothing to it.
    file->f_mode &= ~FMODE_PWRITE;
    return 0;
}

int seq_release(struct inode *inode, struct file *file)
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    kvfree(m->buf);
    kmem_cache_free(seq_file_cache, m);
    return 0;
}

void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
    void *priv = kzalloc((size_t)psize, GFP_KERNEL_ACCOUNT);
    if (!priv)
        return nullptr;
    if (seq_open(f, ops)) {
        kfree(priv);
        return nullptr;
    }
    ((struct seq_file *)f->private_data)->private_ = priv;
    return priv;
}

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
    return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
    struct seq_file *seq = (struct seq_file *)file->private_data;
    kfree(seq->private_);
    seq->private_ = nullptr;
    return seq_release(inode, file);
}

static void *single_start(struct seq_file *p, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
static void *single_next(struct seq_file *p, void *v, loff_t *pos)
{
    ++*pos;
    return nullptr;
}
static void single_stop(struct seq_file *p, void *v) {}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
    auto *op = (struct seq_operations *)kmalloc(sizeof(struct seq_operations), GFP_KERNEL_ACCOUNT);
    if (!op)
        return -ENOMEM;
    op->start = single_start;
    op->next = single_next;
    op->stop = single_stop;
    op->show = show;
    int res = seq_open(file, op);
    if (res) {
        kfree(op);
        return res;
    }
    ((struct seq_file *)file->private_data)->private_ = data;
    return 0;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
    char *buf = (char *)seq_buf_alloc(size);
    if (!buf)
        return -ENOMEM;
    int ret = single_open(file, show, data);
    if (ret) {
        kvfree(buf);
        return ret;
    }
    struct seq_file *m = (struct seq_file *)file->private_data;
    m->buf = buf;
    m->size = size;
    return 0;
}

int single_release(struct inode *inode, struct file *file)
{
    const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
    int res = seq_release(inode, file);
    kfree(op);
    return res;
}

// The overflowed record is dropped and the buffer doubled; the caller
// produces the record again from `index`.
static int seq_grow(struct seq_file *m)
{
    kvfree(m->buf);
    m->count = 0;
    m->size <<= 1;
    m->buf = (char *)seq_buf_alloc(m->size);
    return m->buf ? 0 : -ENOMEM;
}

// Regenerates records from the first until `offset`, leaving the text past
// it in the buffer. -EAGAIN: the buffer grew, walk again.
static int traverse(struct seq_file *m, loff_t offset)
{
    loff_t pos = 0;
    int error = 0;
    void *p;

    m->index = 0;
    m->count = m->from = 0;
    if (!offset)
        return 0;
    if (!m->buf) {
        m->size = PAGE_SIZE;
        m->buf = (char *)seq_buf_alloc(m->size);
        if (!m->buf)
            return -ENOMEM;
    }
    p = m->op->start(m, &m->index);
    while (p) {
        error = PTR_ERR_OR_ZERO(p);
        if (error)
            break;
        error = m->op->show(m, p);
        if (error < 0)
            break;
        if (unlikely(error)) {
            error = 0;
            m->count = 0;
        }
        if (seq_has_overflowed(m)) {
            m->op->stop(m, p);
            return seq_grow(m) ? -ENOMEM : -EAGAIN;
        }
        p = m->op->next(m, p, &m->index);
        if (pos + (loff_t)m->count > offset) {
            m->from = (size_t)(offset - pos);
            m->count -= m->from;
            break;
        }
        pos += (loff_t)m->count;
        m->count = 0;
        if (pos == offset)
            break;
    }
    m->op->stop(m, p);
    return error;
}

ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos)
{
    struct kiocb kiocb;
    struct iov_iter iter;

    init_sync_kiocb(&kiocb, file);
    kiocb.ki_pos = *ppos;
    iov_iter_ubuf(&iter, ITER_DEST, buf, size);
    ssize_t ret = seq_read_iter(&kiocb, &iter);
    *ppos = kiocb.ki_pos;
    return ret;
}

static void warn_buggy_next(const struct seq_operations *op)
{
    static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
    if (__ratelimit(&rs))
        pr_info("seq_file: buggy .next function %ps did not update position index\n", (void *)op->next);
}

ssize_t seq_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
    struct seq_file *m = (struct seq_file *)iocb->ki_filp->private_data;
    size_t copied = 0;
    size_t n;
    void *p;
    int err = 0;

    if (!iov_iter_count(iter))
        return 0;

    mutex_lock(&m->lock);

    // Reading from offset 0 always starts again at the first record.
    if (iocb->ki_pos == 0) {
        m->index = 0;
        m->count = 0;
    }

    if (unlikely(iocb->ki_pos != m->read_pos)) {
        while ((err = traverse(m, iocb->ki_pos)) == -EAGAIN)
            ;
        if (err) {
            m->read_pos = 0;
            m->index = 0;
            m->count = 0;
            goto done;
        }
        m->read_pos = iocb->ki_pos;
    }

    if (!m->buf) {
        m->size = PAGE_SIZE;
        m->buf = (char *)seq_buf_alloc(m->size);
        if (!m->buf)
            goto enomem;
    }
    // Text left over from the last read goes first.
    if (m->count) {
        n = copy_to_iter(m->buf + m->from, m->count, iter);
        m->count -= n;
        m->from += n;
        copied += n;
        if (m->count)
            goto done;
    }
    // Produce the first record that has text, growing the buffer as needed.
    m->from = 0;
    p = m->op->start(m, &m->index);
    while (true) {
        err = PTR_ERR_OR_ZERO(p);
        if (!p || err)
            break;
        err = m->op->show(m, p);
        if (err < 0)
            break;
        if (unlikely(err))
            m->count = 0;
        if (unlikely(!m->count)) {
            p = m->op->next(m, p, &m->index);
            continue;
        }
        if (!seq_has_overflowed(m))
            goto fill;
        m->op->stop(m, p);
        if (seq_grow(m))
            goto enomem;
        p = m->op->start(m, &m->index);
    }
    m->op->stop(m, p);
    m->count = 0;
    goto done;
fill:
    // Add whole records while the reader wants more than the buffer holds.
    while (true) {
        size_t offs = m->count;
        loff_t pos = m->index;

        p = m->op->next(m, p, &m->index);
        if (pos == m->index) {
            warn_buggy_next(m->op);
            m->index++;
        }
        if (!p || IS_ERR(p))
            break;
        if (m->count >= iov_iter_count(iter))
            break;
        err = m->op->show(m, p);
        if (err > 0) {
            m->count = offs;
        } else if (err || seq_has_overflowed(m)) {
            m->count = offs;
            break;
        }
    }
    m->op->stop(m, p);
    n = copy_to_iter(m->buf, m->count, iter);
    copied += n;
    m->count -= n;
    m->from = n;
done:
    if (unlikely(!copied)) {
        copied = m->count ? (size_t)-EFAULT : (size_t)(ssize_t)err;
    } else {
        iocb->ki_pos += (loff_t)copied;
        m->read_pos += (loff_t)copied;
    }
    mutex_unlock(&m->lock);
    return (ssize_t)copied;
enomem:
    err = -ENOMEM;
    goto done;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    loff_t retval = -EINVAL;

    mutex_lock(&m->lock);
    switch (whence) {
    case SEEK_CUR:
        offset += file->f_pos;
        fallthrough;
    case SEEK_SET:
        if (offset < 0)
            break;
        retval = offset;
        if (offset != m->read_pos) {
            while ((retval = traverse(m, offset)) == -EAGAIN)
                ;
            if (retval) {
                file->f_pos = 0;
                m->read_pos = 0;
                m->index = 0;
                m->count = 0;
            } else {
                m->read_pos = offset;
                retval = file->f_pos = offset;
            }
        } else {
            file->f_pos = offset;
        }
    }
    mutex_unlock(&m->lock);
    return retval;
}

// ---- Output ----

void seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
        if (m->count + (size_t)len < m->size) {
            m->count += (size_t)len;
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *f, ...)
{
    va_list args;
    va_start(args, f);
    seq_vprintf(m, f, args);
    va_end(args);
}

void seq_bprintf(struct seq_file *m, const char *f, const u32 *binary)
{
    if (m->count < m->size) {
        int len = bstr_printf(m->buf + m->count, m->size - m->count, f, binary);
        if (m->count + (size_t)len < m->size) {
            m->count += (size_t)len;
            return;
        }
    }
    seq_set_overflow(m);
}

void seq_putc(struct seq_file *m, char c)
{
    if (m->count >= m->size)
        return;
    m->buf[m->count++] = c;
}

void seq_puts(struct seq_file *m, const char *s)
{
    size_t len = strlen(s);
    if (m->count + len >= m->size) {
        seq_set_overflow(m);
        return;
    }
    memcpy(m->buf + m->count, s, len);
    m->count += len;
}

int seq_write(struct seq_file *seq, const void *data, size_t len)
{
    if (seq->count + len < seq->size) {
        memcpy(seq->buf + seq->count, data, len);
        seq->count += len;
        return 0;
    }
    seq_set_overflow(seq);
    return -1;
}

void seq_setwidth(struct seq_file *m, size_t size) { m->pad_until = m->count + size; }

void seq_pad(struct seq_file *m, char c)
{
    size_t size = m->pad_until - m->count;
    if (m->pad_until > m->count) {
        if (size + m->count > m->size) {
            seq_set_overflow(m);
            return;
        }
        memset(m->buf + m->count, ' ', size);
        m->count += size;
    }
    if (c)
        seq_putc(m, c);
}

void seq_escape_mem(struct seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int ret = string_escape_mem(src, len, buf, size, flags, esc);
    seq_commit(m, (size_t)ret < size ? ret : -1);
}

void seq_escape(struct seq_file *m, const char *s, const char *esc)
{
    seq_escape_mem(m, s, strlen(s), ESCAPE_OCTAL, esc);
}

char *mangle_path(char *s, const char *p, const char *esc)
{
    while (s <= p) {
        char c = *p++;
        if (!c) {
            return s;
        } else if (!strchr(esc, c)) {
            *s++ = c;
        } else if (s + 4 > p) {
            break;
        } else {
            *s++ = '\\';
            *s++ = (char)('0' + ((c & 0300) >> 6));
            *s++ = (char)('0' + ((c & 070) >> 3));
            *s++ = (char)('0' + (c & 07));
        }
    }
    return nullptr;
}

// `p` is the rendered name at the end of the free space `buf`/`size`, or an
// error: escape it into place and commit. Returns the characters added.
static int seq_commit_path(struct seq_file *m, char *buf, size_t size, char *p, const char *esc)
{
    int res = -1;
    if (!IS_ERR(p)) {
        char *end = mangle_path(buf, p, esc);
        if (end)
            res = (int)(end - buf);
    }
    seq_commit(m, res);
    return res;
}

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -1;
    if (size) {
        char *p = d_path(path, buf, (int)size);
        return seq_commit_path(m, buf, size, p, esc);
    }
    seq_commit(m, res);
    return res;
}

int seq_file_path(struct seq_file *m, struct file *file, const char *esc)
{
    return seq_path(m, &file->f_path, esc);
}

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -ENAMETOOLONG;
    if (size) {
        char *p = __d_path(path, root, buf, (int)size);
        if (!p)
            return SEQ_SKIP;
        res = (int)PTR_ERR_OR_ZERO(p);
        if (!IS_ERR(p)) {
            char *end = mangle_path(buf, p, esc);
            if (end)
                res = (int)(end - buf);
            else
                res = -ENAMETOOLONG;
        }
    }
    seq_commit(m, res);
    return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
    char *buf;
    size_t size = seq_get_buf(m, &buf);
    int res = -1;
    if (size) {
        char *p = dentry_path(dentry, buf, (int)size);
        return seq_commit_path(m, buf, size, p, esc);
    }
    seq_commit(m, res);
    return res;
}

static void seq_put_delimiter(struct seq_file *m, const char *delimiter)
{
    if (delimiter[0] == '\0')
        return;
    if (delimiter[1] == '\0')
        seq_putc(m, delimiter[0]);
    else
        seq_puts(m, delimiter);
}

// Decimal digits of `num` right-aligned in `width` characters into `buf`
// (room `size`); 0 when they do not fit.
static int num_to_str_width(char *buf, size_t size, unsigned long long num, unsigned int width)
{
    char tmp[24];
    int idx = 0;
    do {
        tmp[idx++] = (char)('0' + num % 10);
        num /= 10;
    } while (num);
    size_t len = (size_t)idx > width ? (size_t)idx : width;
    if (len > size)
        return 0;
    size_t pad = len - (size_t)idx;
    memset(buf, ' ', pad);
    for (size_t i = 0; i < (size_t)idx; i++)
        buf[pad + i] = tmp[idx - 1 - (int)i];
    return (int)len;
}

void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
                               unsigned int width)
{
    if (m->count + 2 >= m->size)
        goto overflow;
    seq_put_delimiter(m, delimiter);
    if (!width)
        width = 1;
    if (m->count + width >= m->size)
        goto overflow;
    {
        int len = num_to_str_width(m->buf + m->count, m->size - m->count, num, width);
        if (!len)
            goto overflow;
        m->count += (size_t)len;
    }
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
    seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
    if (m->count + 3 >= m->size)
        goto overflow;
    seq_put_delimiter(m, delimiter);
    if (m->count + 2 >= m->size)
        goto overflow;
    {
        // The magnitude as unsigned, so the most negative value is exact.
        unsigned long long mag = (unsigned long long)num;
        if (num < 0) {
            m->buf[m->count++] = '-';
            mag = 0ULL - mag;
        }
        if (mag < 10) {
            m->buf[m->count++] = (char)('0' + mag);
            return;
        }
        int len = num_to_str_width(m->buf + m->count, m->size - m->count, mag, 0);
        if (!len)
            goto overflow;
        m->count += (size_t)len;
    }
    return;
overflow:
    seq_set_overflow(m);
}

void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width)
{
    static const char hex[] = "0123456789abcdef";
    seq_put_delimiter(m, delimiter);

    unsigned int len = 1;
    for (unsigned long long t = v >> 4; t; t >>= 4)
        len++;
    if (len < width)
        len = width;
    if (m->count + len > m->size) {
        seq_set_overflow(m);
        return;
    }
    for (int i = (int)len - 1; i >= 0; i--) {
        m->buf[m->count + (size_t)i] = hex[v & 0xf];
        v >>= 4;
    }
    m->count += len;
}

void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                  const void *buf, size_t len, bool ascii)
{
    const u8 *ptr = (const u8 *)buf;
    if (rowsize != 16 && rowsize != 32)
        rowsize = 16;

    for (size_t i = 0; i < len && !seq_has_overflowed(m); i += (size_t)rowsize) {
        size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;
        switch (prefix_type) {
        case DUMP_PREFIX_ADDRESS:
            seq_printf(m, "%s%p: ", prefix_str, ptr + i);
            break;
        case DUMP_PREFIX_OFFSET:
            seq_printf(m, "%s%.8x: ", prefix_str, (unsigned int)i);
            break;
        default:
            seq_printf(m, "%s", prefix_str);
            break;
        }
        char *dst;
        size_t size = seq_get_buf(m, &dst);
        int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, dst, size, ascii);
        seq_commit(m, (size_t)ret < size ? ret : -1);
        seq_putc(m, '\n');
    }
}

int seq_buf_print_seq(struct seq_file *m, struct seq_buf *s)
{
    return seq_write(m, s->buffer, seq_buf_used(s));
}

// ---- List iterators ----

struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
    struct list_head *lh;
    list_for_each(lh, head) {
        if (pos-- == 0)
            return lh;
    }
    return nullptr;
}

struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
    struct list_head *lh = ((struct list_head *)v)->next;
    ++*ppos;
    return lh == head ? nullptr : lh;
}

struct list_head *seq_list_start_rcu(struct list_head *head, loff_t pos)
{
    for (struct list_head *lh = rcu_dereference(head->next); lh != head; lh = rcu_dereference(lh->next)) {
        if (pos-- == 0)
            return lh;
    }
    return nullptr;
}

struct list_head *seq_list_start_head_rcu(struct list_head *head, loff_t pos)
{
    if (!pos)
        return head;
    return seq_list_start_rcu(head, pos - 1);
}

struct list_head *seq_list_next_rcu(void *v, struct list_head *head, loff_t *ppos)
{
    struct list_head *lh = rcu_dereference(((struct list_head *)v)->next);
    ++*ppos;
    return lh == head ? nullptr : lh;
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
    struct hlist_node *node;
    for (node = head->first; node; node = node->next) {
        if (pos-- == 0)
            return node;
    }
    return nullptr;
}

struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
    if (!pos)
        return (struct hlist_node *)SEQ_START_TOKEN;
    return seq_hlist_start(head, pos - 1);
}

struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
    struct hlist_node *node = (struct hlist_node *)v;
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return head->first;
    return node->next;
}

struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
    for (struct hlist_node *node = rcu_dereference(hlist_first_rcu(head)); node;
         node = rcu_dereference(hlist_next_rcu(node))) {
        if (pos-- == 0)
            return node;
    }
    return nullptr;
}

struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
    if (!pos)
        return (struct hlist_node *)SEQ_START_TOKEN;
    return seq_hlist_start_rcu(head, pos - 1);
}

struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
    struct hlist_node *node = (struct hlist_node *)v;
    ++*ppos;
    if (v == SEQ_START_TOKEN)
        return rcu_dereference(hlist_first_rcu(head));
    return rcu_dereference(hlist_next_rcu(node));
}

struct hlist_node *seq_hlist_start_percpu(struct hlist_head *head, int *cpu, loff_t pos)
{
    for (*cpu = (int)cpumask_next(-1, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
         *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
        struct hlist_node *node;
        hlist_for_each(node, per_cpu_ptr(head, *cpu)) {
            if (pos-- == 0)
                return node;
        }
    }
    return nullptr;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head *head, int *cpu, loff_t *pos)
{
    struct hlist_node *node = (struct hlist_node *)v;
    ++*pos;
    if (node->next)
        return node->next;
    for (*cpu = (int)cpumask_next(*cpu, cpu_possible_mask); *cpu < (int)nr_cpu_ids;
         *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
        struct hlist_head *bucket = per_cpu_ptr(head, *cpu);
        if (!hlist_empty(bucket))
            return bucket->first;
    }
    return nullptr;
}

void __init seq_file_init(void)
{
    seq_file_cache = kmem_cache_create("seq_file", sizeof(struct seq_file), 8, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}
