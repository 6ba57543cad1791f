/*
 * Terminal ioctls, termios flags and structures of the tty_* programs.
 */
#ifndef USER_TTY_H
#define USER_TTY_H

#include "check.h"

#define TCGETS 0x5401
#define TCSETS 0x5402
#define TCFLSH 0x540B
#define TIOCGPGRP 0x540F
#define TIOCGWINSZ 0x5413
#define TIOCSWINSZ 0x5414
#define FIONREAD 0x541B
#define O_NOCTTY 0x100

#define ICANON 0x0002
#define ECHO 0x0008
#define VTIME 5
#define VMIN 6
#define CSIZE 0x0030
#define CS8 0x0030
#define CREAD 0x0080

struct termios {
    u32 c_iflag, c_oflag, c_cflag, c_lflag;
    u8 c_line;
    u8 c_cc[19];
};

struct winsize {
    u16 ws_row, ws_col, ws_xpixel, ws_ypixel;
};

#endif
