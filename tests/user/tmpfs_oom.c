/*
 * Out of memory: a child touches anonymous memory until more than RAM is
 * in use (there is no swap); the OOM killer must choose it, and the
 * parent's wait4 must see it killed by SIGKILL.
 */
#include "mm_calls.h"

#define P PAGE_SIZE
#define CHUNK (16ul << 20)

static pid_t sys_fork(void) { return syscall0(__NR_fork); }

int main(void)
{
    pid_t child = sys_fork();
    CHECK(1, child >= 0);
    if (child == 0) {
        /* Up to 2.5 GiB, more than any board this runs on has. */
        for (unsigned long done = 0; done < 2560ul << 20; done += CHUNK) {
            long a = anon_map(0, CHUNK, PROT_READ | PROT_WRITE, 0);
            if (is_err(a))
                sys_exit_group(2);
            for (unsigned long off = 0; off < CHUNK; off += P)
                poke(a + off, 1);
        }
        sys_exit_group(3);
    }
    int status = -1;
    CHECK(2, sys_wait4(child, &status, 0, NULL) == child);
    CHECK(3, (status & 0x7f) == SIGKILL);
    return 0;
}
