// The producer behind the fixture and what the seq-file code needs of the
// rest of the kernel in these tests.
#include "seq_file_fixture.h"
#include <norix/dcache.h>
#include <norix/namei.h>
#include <norix/string.h>
#include <norix/uio.h>

static Producer *producer(struct seq_file *m) { return (Producer *)m->private_; }

static void *table_start(struct seq_file *m, loff_t *pos)
{
    Producer *p = producer(m);
    p->starts++;
    if (p->stuck_next)
        return *pos < 1 ? &p->records[0] : nullptr;
    return (size_t)*pos < p->records.size() ? &p->records[(size_t)*pos] : nullptr;
}

static void *table_next(struct seq_file *m, void *v, loff_t *pos)
{
    Producer *p = producer(m);
    if (p->stuck_next)
        return ++p->next_calls < p->stuck_limit ? v : nullptr;
    ++*pos;
    return (size_t)*pos < p->records.size() ? &p->records[(size_t)*pos] : nullptr;
}

static void table_stop(struct seq_file *m, void *v) { producer(m)->stops++; }

static int table_show(struct seq_file *m, void *v)
{
    auto *r = (Record *)v;
    producer(m)->shows++;
    seq_write(m, r->text.data(), r->text.size());
    return r->show_result;
}

const struct seq_operations SeqFileFixture::table_ops = { table_start, table_stop, table_next, table_show };

void SeqFileFixture::open(const struct seq_operations *ops)
{
    file.f_mode = FMODE_READ | FMODE_PREAD | FMODE_PWRITE | FMODE_LSEEK;
    ASSERT_EQ(seq_open(&file, ops), 0);
    seq()->private_ = &prod;
}

std::string SeqFileFixture::read_all(size_t chunk)
{
    std::string out;
    std::vector<char> buf(chunk);
    while (true) {
        ssize_t n = seq_read(&file, buf.data(), chunk, &file.f_pos);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        out.append(buf.data(), (size_t)n);
    }
    return out;
}

ssize_t SeqFileFixture::pread(std::string &out, size_t n, loff_t pos)
{
    std::vector<char> buf(n);
    ssize_t r = seq_read(&file, buf.data(), n, &pos);
    out.assign(buf.data(), r > 0 ? (size_t)r : 0);
    return r;
}

std::string SeqFileFixture::expected() const
{
    std::string s;
    for (const Record &r : prod.records)
        if (r.show_result == 0)
            s += r.text;
    return s;
}

// Readers here always pass one user buffer.
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
    EXPECT_EQ(i->iter_type, ITER_UBUF);
    if (bytes > i->count)
        bytes = i->count;
    memcpy((char *)i->ubuf + i->iov_offset, addr, bytes);
    i->iov_offset += bytes;
    i->count -= bytes;
    return bytes;
}

// Not reached by these tests (the string and binary-format routines have
// their own).
char *strreplace(char *str, char old, char new_) { ADD_FAILURE(); return str; }
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf) { ADD_FAILURE(); return 0; }

// Path names: a dentry's name stands for the whole path; a path whose
// dentry is named "outside" is not below the root.
static char *fake_path(const struct dentry *d, char *buf, int buflen)
{
    const char *name = (const char *)d->d_name.name;
    int len = (int)strlen(name);
    if (len + 1 > buflen)
        return (char *)ERR_PTR(-ENAMETOOLONG);
    char *p = buf + buflen - len - 1;
    memcpy(p, name, (size_t)len + 1);
    return p;
}
char *d_path(const struct path *path, char *buf, int buflen) { return fake_path(path->dentry, buf, buflen); }
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    if (!strcmp((const char *)path->dentry->d_name.name, "outside"))
        return nullptr;
    return fake_path(path->dentry, buf, buflen);
}
char *dentry_path(const struct dentry *dentry, char *buf, int buflen) { return fake_path(dentry, buf, buflen); }

namespace {
struct SeqEnv : ::testing::Environment {
    void SetUp() override { seq_file_init(); }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new SeqEnv);
} // namespace
