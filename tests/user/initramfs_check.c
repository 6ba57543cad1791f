/*
 * Reports what the initial RAM file system unpacked: for every path named
 * in /initramfs.manifest (one a line) a console line with its type and
 * mode, owner, link count, size, modification time, device number, inode
 * number and either a sum of its bytes or its link target. The real-peer
 * test compares the lines with the tree it archived.
 */
#include "check.h"
#include "names.h"

#define NR_open 5

static char manifest[8192];
static char line[512];
static char data[4096];
static int pos;

static void put(const char *s)
{
    while (*s && pos < (int)sizeof(line) - 1)
        line[pos++] = *s++;
}

static void put_num(unsigned long long v, int base)
{
    char tmp[24];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v);
    while (n)
        line[pos++] = tmp[--n];
}

static void field(const char *name, unsigned long long v, int base)
{
    put(" ");
    put(name);
    put("=");
    put_num(v, base);
}

static void report(const char *path)
{
    struct ustat64 st;
    pos = 0;
    put("initramfs: ");
    put(path);
    if (syscall2(NR_lstat64, (long)path, (long)&st)) {
        put(" missing\n");
        sys_write(1, line, pos);
        return;
    }
    field("mode", st.st_mode, 8);
    field("uid", st.st_uid, 10);
    field("gid", st.st_gid, 10);
    field("nlink", st.st_nlink, 10);
    field("size", st.st_size, 10);
    field("mtime", st.st_mtime, 10);
    field("rdev", st.st_rdev, 16);
    field("ino", st.st_ino, 10);
    if ((st.st_mode & 0170000) == 0100000) {
        long fd = syscall3(NR_open, (long)path, 0, 0);
        unsigned long sum = 0;
        long n;
        while (fd >= 0 && (n = syscall3(__NR_read, fd, (long)data, sizeof(data))) > 0)
            for (long i = 0; i < n; i++)
                sum = sum * 31 + (unsigned char)data[i];
        syscall1(__NR_close, fd);
        field("sum", sum, 16);
    } else if ((st.st_mode & 0170000) == 0120000) {
        long n = syscall3(NR_readlink, (long)path, (long)data, sizeof(data) - 1);
        data[n > 0 ? n : 0] = 0;
        put(" link=");
        put(data);
    }
    put("\n");
    sys_write(1, line, pos);
}

int main(void)
{
    long fd = syscall3(NR_open, (long)"/initramfs.manifest", 0, 0);
    CHECK(1, fd >= 0);
    long n = syscall3(__NR_read, fd, (long)manifest, sizeof(manifest) - 1);
    CHECK(2, n > 0);
    manifest[n] = 0;
    for (char *p = manifest; *p;) {
        char *end = p;
        while (*end && *end != '\n')
            end++;
        char c = *end;
        *end = 0;
        if (end > p)
            report(p);
        p = c ? end + 1 : end;
    }
    return 0;
}
