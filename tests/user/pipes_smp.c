/*
 * Pipes between processes: 4 MiB from a writer on one CPU to a reader on
 * the other arrive intact; writes of at most 4096 bytes from several
 * writers never interleave; a blocked reader sees end of file when the
 * last writer goes.
 */
#include "pipes.h"
#include "proc.h"

#define TOTAL (4u << 20)
#define WRITERS 3
#define RECORDS 200

static unsigned char chunk[8192];
static unsigned char rbuf[8192];

static void pin(int cpu)
{
    unsigned long mask = 1ul << cpu;
    syscall3(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
}

/* The byte at stream offset i. */
static unsigned char pattern(unsigned int i) { return (unsigned char)(i * 2654435761u >> 24); }

static unsigned int checksum(unsigned int sum, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        sum = (sum << 5 | sum >> 27) ^ p[i];
    return sum;
}

int main(void)
{
    int p[2];

    /* 4 MiB in odd-sized writes from CPU 1, read on CPU 0 in other odd
     * sizes; both sides checksum and the reader checks every byte. */
    CHECK(1, sys_pipe2(p, 0) == 0);
    pid_t pid = sys_fork();
    if (pid == 0) {
        pin(1);
        sys_close(p[0]);
        unsigned int sent = 0, sum = 0;
        while (sent < TOTAL) {
            unsigned int n = 1 + (sent * 31 + 777) % 8000;
            if (n > TOTAL - sent)
                n = TOTAL - sent;
            for (unsigned int i = 0; i < n; i++)
                chunk[i] = pattern(sent + i);
            sum = checksum(sum, chunk, n);
            if (write_full(p[1], chunk, n) != (long)n)
                sys_exit_group(2);
            sent += n;
        }
        /* The checksum follows the data. */
        if (sys_write(p[1], &sum, sizeof(sum)) != sizeof(sum))
            sys_exit_group(3);
        sys_exit_group(0);
    }
    pin(0);
    sys_close(p[1]);
    unsigned int got = 0, sum = 0;
    while (got < TOTAL) {
        unsigned int want = 1 + (got * 13 + 5) % 6000;
        if (want > TOTAL - got)
            want = TOTAL - got;
        long r = sys_read(p[0], rbuf, want);
        CHECK(4, r > 0);
        for (long i = 0; i < r; i++)
            CHECK(5, rbuf[i] == pattern(got + i));
        sum = checksum(sum, rbuf, r);
        got += r;
    }
    unsigned int theirs = 0;
    CHECK(6, read_full(p[0], &theirs, sizeof(theirs)) == sizeof(theirs) && theirs == sum);
    /* The writer has gone: end of file. */
    CHECK(7, sys_read(p[0], rbuf, 1) == 0);
    CHECK(8, wait_child(pid) == 0);
    sys_close(p[0]);
    say("pipes_smp: 4 MiB arrived intact\n");

    /* Several writers, records of 512 and 4096 bytes, each filled with
     * its writer's mark: the stream is a sequence of whole records. */
    CHECK(10, sys_pipe2(p, 0) == 0);
    pid_t writers[WRITERS];
    for (int w = 0; w < WRITERS; w++) {
        writers[w] = sys_fork();
        if (writers[w] == 0) {
            pin(w & 1);
            sys_close(p[0]);
            for (int r = 0; r < RECORDS; r++) {
                unsigned int len = (r & 1) ? 4096 : 512;
                memset(chunk, 'A' + w, len);
                chunk[0] = (unsigned char)(len >> 9); /* 1 or 8 */
                if (sys_write(p[1], chunk, len) != (long)len)
                    sys_exit_group(11);
            }
            sys_exit_group(0);
        }
    }
    sys_close(p[1]);
    int counts[WRITERS] = { 0 };
    for (;;) {
        long r = read_full(p[0], rbuf, 1);
        if (r == 0)
            break;
        CHECK(12, r == 1 && (rbuf[0] == 1 || rbuf[0] == 8));
        unsigned int len = rbuf[0] * 512u;
        CHECK(13, read_full(p[0], rbuf + 1, len - 1) == (long)(len - 1));
        unsigned char mark = rbuf[1];
        CHECK(14, mark >= 'A' && mark < 'A' + WRITERS);
        for (unsigned int i = 2; i < len; i++)
            CHECK(15, rbuf[i] == mark);
        counts[mark - 'A']++;
    }
    for (int w = 0; w < WRITERS; w++) {
        CHECK(16, counts[w] == RECORDS);
        CHECK(17, wait_child(writers[w]) == 0);
    }
    sys_close(p[0]);
    say("pipes_smp: writes of at most 4096 bytes never interleaved\n");

    /* A reader blocked on an empty pipe wakes with end of file when the
     * last writer closes from the other CPU. */
    CHECK(20, sys_pipe2(p, 0) == 0);
    pid = sys_fork();
    if (pid == 0) {
        pin(1);
        sys_close(p[1]);
        sys_exit_group(sys_read(p[0], rbuf, 10) == 0 ? 0 : 21);
    }
    pin(0);
    sys_close(p[0]);
    yield_some(20);
    sys_close(p[1]);
    CHECK(22, wait_child(pid) == 0);

    say("pipes_smp: all checks passed\n");
    return 0;
}
