/*
 * The terminal fields of /proc/<pid>/stat: a new session with no
 * controlling terminal shows tty_nr 0 and tpgid -1; after the serial port
 * becomes its controlling terminal, tty_nr is the port's device number and
 * tpgid the foreground group, following TIOCSPGRP to another group.
 */
#include "pipes.h"
#include "names.h"

#define TIOCSCTTY 0x540E
#define TIOCSPGRP 0x5410
#define O_NOCTTY 0x100

static char text[512];

/* Fields 7 and 8 (tty_nr, tpgid) of a stat file; fields count from 1 and
   the command name in parentheses is field 2. */
static int tty_fields(const char *file, long *tty_nr, long *tpgid)
{
    long fd = sys_open(file, O_RDONLY, 0);
    if (fd < 0)
        return 0;
    long n = sys_read(fd, text, sizeof(text) - 1);
    sys_close(fd);
    if (n <= 0)
        return 0;
    text[n] = 0;
    char *p = text + n;
    while (p > text && *p != ')')
        p--;
    if (*p != ')')
        return 0;
    p++;
    long values[6];
    for (int field = 3; field <= 8; field++) {
        while (*p == ' ')
            p++;
        if (field == 3) {  /* the state letter */
            p++;
            continue;
        }
        int neg = *p == '-';
        p += neg;
        if (*p < '0' || *p > '9')
            return 0;
        long v = 0;
        while (*p >= '0' && *p <= '9')
            v = v * 10 + (*p++ - '0');
        values[field - 3] = neg ? -v : v;
    }
    *tty_nr = values[4];
    *tpgid = values[5];
    return 1;
}

static int session_leader(void)
{
    long tty_nr = -2, tpgid = -2;
    pid_t self = sys_getpid();
    CHECK(10, syscall0(__NR_setsid) == self);
    CHECK(11, tty_fields("/proc/self/stat", &tty_nr, &tpgid) && tty_nr == 0 && tpgid == -1);

    long fd = sys_open("/dev/ttyAMA0", O_RDWR | O_NOCTTY, 0);
    CHECK(12, fd >= 0);
    struct ustat64 st;
    CHECK(13, u_fstat64(fd, &st) == 0 && st.st_rdev != 0);
    CHECK(14, tty_fields("/proc/self/stat", &tty_nr, &tpgid) && tty_nr == 0 && tpgid == -1);

    CHECK(15, sys_ioctl(fd, TIOCSCTTY, 0) == 0);
    CHECK(16, tty_fields("/proc/self/stat", &tty_nr, &tpgid));
    CHECK(17, tty_nr == (long)st.st_rdev && tpgid == self);

    /* A child in a group of its own made the foreground: the leader sees
       the new foreground group, and so does the child. */
    int go[2];
    CHECK(18, sys_pipe2(go, 0) == 0);
    pid_t child = sys_fork();
    if (child == 0) {
        char c;
        sys_read(go[0], &c, 1);
        long nr, fg;
        sys_exit_group(tty_fields("/proc/self/stat", &nr, &fg) && nr == (long)st.st_rdev && fg == sys_getpid() ? 0 : 1);
    }
    CHECK(19, child > 0 && syscall2(__NR_setpgid, child, child) == 0);
    CHECK(20, sys_ioctl(fd, TIOCSPGRP, (long)&child) == 0);
    CHECK(21, tty_fields("/proc/self/stat", &tty_nr, &tpgid) && tty_nr == (long)st.st_rdev && tpgid == child);
    CHECK(22, sys_write(go[1], "g", 1) == 1);
    CHECK(23, wait_child(child) == 0);
    sys_close(fd);
    return 0;
}

int main(void)
{
    long r = syscall5(21, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0);
    CHECK(1, r == 0 || r == -EBUSY);
    CHECK(2, u_mkdir("/proc", 0755) == 0 || u_mkdir("/proc", 0755) == -EEXIST);
    r = syscall5(21, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
    CHECK(3, r == 0 || r == -EBUSY);

    /* The launcher waits for this process: a child leads the session. */
    pid_t leader = sys_fork();
    if (leader == 0)
        sys_exit_group(session_leader());
    int status = wait_child(leader);
    CHECK(4, (status & 0xff) == 0);
    return status >> 8;
}
