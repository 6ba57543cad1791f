/*
 * The console as a terminal: the default termios of a fresh line, no
 * controlling terminal for a program the launcher starts, window size,
 * raw mode with VMIN 1 and poll readable per byte, then a canonical line
 * edited with the erase character. The boot case types into the serial
 * line after each "type" prompt.
 */
#include "pipes.h"
#include "tty.h"

static int readable(int fd, int ms)
{
    struct pollfd p = { .fd = fd, .events = POLLIN, .revents = 0 };
    long n = sys_poll(&p, 1, ms);
    return n == 1 && (p.revents & POLLIN);
}

int main(void)
{
    /* The terminal nodes come from devtmpfs. */
    CHECK(50, syscall5(21, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0) == 0);
    int fd = sys_open("/dev/console", O_RDWR | O_NOCTTY, 0);
    CHECK(1, fd >= 0);

    struct termios t;
    CHECK(2, sys_ioctl(fd, TCGETS, (long)&t) == 0);
    CHECK(3, t.c_iflag == 0x500 && t.c_oflag == 0x5 && t.c_lflag == 0x8a3b);
    CHECK(4, (t.c_cflag & CSIZE) == CS8 && (t.c_cflag & CREAD));
    CHECK(5, t.c_cc[VMIN] == 1 && t.c_cc[VTIME] == 0 && t.c_cc[2] == 0x7f);

    /* Started by PID 1 without a terminal: there is no /dev/tty, and the
       console is nobody's controlling terminal. */
    CHECK(10, sys_open("/dev/tty", O_RDWR, 0) == -ENXIO);
    pid_t pgrp;
    CHECK(11, sys_ioctl(fd, TIOCGPGRP, (long)&pgrp) == -ENOTTY);

    struct winsize ws = { 24, 80, 0, 0 }, back;
    CHECK(12, sys_ioctl(fd, TIOCSWINSZ, (long)&ws) == 0 && sys_ioctl(fd, TIOCGWINSZ, (long)&back) == 0);
    CHECK(13, back.ws_row == 24 && back.ws_col == 80);
    CHECK(14, sys_ioctl(fd, TCGETS, 0x1000) == -EFAULT);

    /* Raw: every byte is readable on its own. */
    struct termios raw = t;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    CHECK(20, sys_ioctl(fd, TCSETS, (long)&raw) == 0);
    CHECK(21, sys_ioctl(fd, TCFLSH, 0) == 0);
    CHECK(22, !readable(fd, 0));
    say("tty_console: type raw\n");
    char c[8];
    CHECK(23, readable(fd, 30000));
    CHECK(24, sys_read(fd, c, 1) == 1 && c[0] == 'x');
    CHECK(25, readable(fd, 30000));
    int pending = -1;
    CHECK(26, sys_ioctl(fd, FIONREAD, (long)&pending) == 0 && pending >= 1);
    CHECK(27, sys_read(fd, c, 8) == 1 && c[0] == 'y');
    CHECK(28, !readable(fd, 0));

    /* Canonical: the line comes whole, edited, once it ends. */
    CHECK(30, sys_ioctl(fd, TCSETS, (long)&t) == 0);
    say("tty_console: type a line\n");
    char line[32];
    long n = sys_read(fd, line, sizeof(line));
    CHECK(31, n == 3 && line[0] == 'a' && line[1] == 'c' && line[2] == '\n');

    sys_close(fd);
    say("tty_console: all checks passed\n");
    return 0;
}
