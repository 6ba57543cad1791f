/*
 * tmpfs from user mode: shared anonymous memory seen by parent and child
 * across fork, memfd_create's files (written, mapped shared, read back)
 * and the input it refuses, and a sparse file on the root file system
 * (a tmpfs) whose hole reads as zeros.
 */
#include "mm_calls.h"

#define P PAGE_SIZE
#define NR_open 5
#define NR_lseek 19
#define NR_read 3
#define NR_memfd_create 385
#define O_RDWR 2
#define O_CREAT 0x40
#define SEEK_SET 0
#define MFD_CLOEXEC 0x1
#define MFD_ALLOW_SEALING 0x2
#define MFD_HUGETLB 0x4
#define MFD_NOEXEC_SEAL 0x8
#define MFD_EXEC 0x10

static pid_t sys_fork(void) { return syscall0(__NR_fork); }
static long memfd_create(const char *name, unsigned int flags) { return syscall2(NR_memfd_create, (long)name, flags); }

static int wait_exit_code(pid_t pid)
{
    int status = -1;
    if (sys_wait4(pid, &status, 0, NULL) != pid)
        return -1;
    return (status & 0x7f) ? -2 : (status >> 8) & 0xff;
}

static void check_shared_anonymous(void)
{
    long a = sys_mmap(0, 3 * P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(1, !is_err(a));
    /* Untouched shared memory reads as zero. */
    CHECK(2, peek(a + 2 * P) == 0);
    poke(a, 0x11);
    pid_t child = sys_fork();
    CHECK(3, child >= 0);
    if (child == 0) {
        /* The child sees the parent's write and its own writes reach the
         * parent: one set of pages, not copies. */
        if (peek(a) != 0x11)
            sys_exit_group(1);
        poke(a + P, 0x22);
        poke(a, 0x21);
        sys_exit_group(0);
    }
    CHECK(4, wait_exit_code(child) == 0);
    CHECK(5, peek(a) == 0x21 && peek(a + P) == 0x22);
    CHECK(6, sys_munmap(a, 3 * P) == 0);
}

static void check_memfd(void)
{
    static char name[260];
    char buf[8];

    long fd = memfd_create("data", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
    CHECK(10, fd >= 0);
    CHECK(11, sys_write(fd, "12345678", 8) == 8);
    long m = sys_mmap(0, P, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(12, !is_err(m));
    CHECK(13, !memcmp((void *)m, "12345678", 8));
    ((char *)m)[0] = 'x';
    CHECK(14, syscall3(NR_lseek, fd, 0, SEEK_SET) == 0);
    CHECK(15, syscall3(NR_read, fd, (long)buf, 8) == 8 && buf[0] == 'x' && buf[7] == '8');
    CHECK(16, sys_munmap(m, P) == 0);
    CHECK(17, syscall1(__NR_close, fd) == 0);

    /* Bad flags, both exec choices, huge pages, names. */
    CHECK(20, memfd_create("x", 0x100) == -EINVAL);
    CHECK(21, memfd_create("x", MFD_EXEC | MFD_NOEXEC_SEAL) == -EINVAL);
    CHECK(22, memfd_create("x", MFD_HUGETLB) == -ENOSYS);
    CHECK(23, memfd_create((const char *)8, MFD_EXEC) == -EFAULT);
    memset(name, 'n', 250);
    name[250] = 0;
    CHECK(24, memfd_create(name, MFD_EXEC) == -EINVAL);
    name[249] = 0;
    fd = memfd_create(name, MFD_EXEC);
    CHECK(25, fd >= 0);
    syscall1(__NR_close, fd);
}

static void check_sparse_file(void)
{
    char buf[16];
    long fd = syscall3(NR_open, (long)"/tmpfs-sparse", O_RDWR | O_CREAT, 0644);
    CHECK(30, fd >= 0);
    CHECK(31, syscall3(NR_lseek, fd, 3 * P, SEEK_SET) == 3 * P);
    CHECK(32, sys_write(fd, "end", 3) == 3);
    CHECK(33, syscall3(NR_lseek, fd, P - 8, SEEK_SET) == P - 8);
    memset(buf, 1, sizeof(buf));
    CHECK(34, syscall3(NR_read, fd, (long)buf, 16) == 16);
    for (int i = 0; i < 16; i++)
        CHECK(35, buf[i] == 0);
    CHECK(36, syscall3(NR_lseek, fd, 3 * P + 1, SEEK_SET) == 3 * P + 1);
    CHECK(37, syscall3(NR_read, fd, (long)buf, 16) == 2 && buf[0] == 'n' && buf[1] == 'd');
    syscall1(__NR_close, fd);
}

int main(void)
{
    check_shared_anonymous();
    check_memfd();
    check_sparse_file();
    return 0;
}
