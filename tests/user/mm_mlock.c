/*
 * Locked pages as /proc/meminfo counts them: locking mapped pages and
 * faulting pages into a locked mapping count them, and they stop counting
 * when the locked mapping goes even while a forked child still maps them.
 */
#include "pipes.h"
#include "names.h"
#include "mm_calls.h"

#define P PAGE_SIZE
#define NPAGES 1024
/* The figure folds per-CPU counts only past a threshold: it may be off by
 * up to some hundreds of pages. */
#define SLACK_KB 1024
#define NR_mlock 150
#define MAP_LOCKED 0x2000
#define EBUSY 16

static char buf[4096];

static int near(long v, long want) { return v >= want - SLACK_KB && v <= want + SLACK_KB; }

static const char *find(const char *s, const char *word)
{
    for (; *s; s++) {
        unsigned long i = 0;
        while (word[i] && s[i] == word[i])
            i++;
        if (!word[i])
            return s;
    }
    return 0;
}

/* The Mlocked figure of /proc/meminfo in kB, or -1. */
static long mlocked_kb(void)
{
    long fd = sys_open("/proc/meminfo", O_RDONLY, 0);
    if (fd < 0)
        return -1;
    long n = read_full((int)fd, buf, sizeof(buf) - 1);
    sys_close((int)fd);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char *p = find(buf, "Mlocked:");
    if (!p)
        return -1;
    p += 8;
    while (*p == ' ')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

int main(void)
{
    const long kb = NPAGES * P / 1024;
    long r = u_mkdir("/proc", 0755);
    CHECK(16, r == 0 || r == -EEXIST);
    r = syscall5(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    CHECK(17, r == 0 || r == -EBUSY);
    long base = mlocked_kb();
    CHECK(1, base >= 0);

    /* Pages already there are locked by mlock. */
    long a = anon_map(0, NPAGES * P, PROT_READ | PROT_WRITE, 0);
    CHECK(2, !is_err(a));
    for (int i = 0; i < NPAGES; i++)
        poke(a + i * P, (unsigned char)(i + 1));
    CHECK(3, syscall2(NR_mlock, a, NPAGES * P) == 0);
    CHECK(4, near(mlocked_kb(), base + kb));

    /* A child shares them, unlocked; the parent's unmap unlocks them
     * although the child still maps them. */
    int go[2];
    CHECK(5, sys_pipe2(go, 0) == 0);
    pid_t pid = sys_fork();
    CHECK(6, pid >= 0);
    if (pid == 0) {
        char c;
        read_full(go[0], &c, 1);
        for (int i = 0; i < NPAGES; i++)
            if (peek(a + i * P) != (unsigned char)(i + 1))
                sys_exit(1);
        sys_exit(0);
    }
    CHECK(7, sys_munmap(a, NPAGES * P) == 0);
    CHECK(8, near(mlocked_kb(), base));
    CHECK(9, write_full(go[1], "x", 1) == 1);
    CHECK(10, wait_child(pid) == 0);

    /* Pages faulted into a locked mapping are counted as they come, and
     * go with it. */
    long b = anon_map(0, NPAGES * P, PROT_READ | PROT_WRITE, MAP_LOCKED);
    CHECK(11, !is_err(b));
    CHECK(12, near(mlocked_kb(), base + kb));
    for (int i = 0; i < NPAGES; i++)
        poke(b + i * P, 1);
    CHECK(13, near(mlocked_kb(), base + kb));
    CHECK(14, sys_munmap(b, NPAGES * P) == 0);
    CHECK(15, near(mlocked_kb(), base));
    return 0;
}
