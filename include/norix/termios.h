#pragma once
// Terminal settings: the in-kernel record, the three user-space record
// layouts, and the bits and control-character indices the terminal layer
// interprets.
#include <norix/types.h>

#define NCCS 19
#define NCC 8

// Control-character indices.
enum {
    VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VTIME = 5, VMIN = 6, VSWTC = 7,
    VSTART = 8, VSTOP = 9, VSUSP = 10, VEOL = 11, VREPRINT = 12, VDISCARD = 13, VWERASE = 14,
    VLNEXT = 15, VEOL2 = 16,
};

// Input flags.
#define IGNBRK 0x1u
#define BRKINT 0x2u
#define IGNPAR 0x4u
#define PARMRK 0x8u
#define INPCK 0x10u
#define ISTRIP 0x20u
#define INLCR 0x40u
#define IGNCR 0x80u
#define ICRNL 0x100u
#define IUCLC 0x200u
#define IXON 0x400u
#define IXANY 0x800u
#define IXOFF 0x1000u
#define IMAXBEL 0x2000u
#define IUTF8 0x4000u

// Output flags.
#define OPOST 0x1u
#define OLCUC 0x2u
#define ONLCR 0x4u
#define OCRNL 0x8u
#define ONOCR 0x10u
#define ONLRET 0x20u
#define TABDLY 0x1800u
#define XTABS 0x1800u

// Control flags.
#define CBAUD 0x100Fu
#define B0 0x0u
#define B50 0x1u
#define B75 0x2u
#define B110 0x3u
#define B134 0x4u
#define B150 0x5u
#define B200 0x6u
#define B300 0x7u
#define B600 0x8u
#define B1200 0x9u
#define B1800 0xAu
#define B2400 0xBu
#define B4800 0xCu
#define B9600 0xDu
#define B19200 0xEu
#define B38400 0xFu
#define CBAUDEX 0x1000u
#define BOTHER 0x1000u
#define B57600 0x1001u
#define B115200 0x1002u
#define B230400 0x1003u
#define B460800 0x1004u
#define B500000 0x1005u
#define B576000 0x1006u
#define B921600 0x1007u
#define B1000000 0x1008u
#define B1152000 0x1009u
#define B1500000 0x100Au
#define B2000000 0x100Bu
#define B2500000 0x100Cu
#define B3000000 0x100Du
#define B3500000 0x100Eu
#define B4000000 0x100Fu
#define CSIZE 0x30u
#define CS5 0x0u
#define CS6 0x10u
#define CS7 0x20u
#define CS8 0x30u
#define CSTOPB 0x40u
#define CREAD 0x80u
#define PARENB 0x100u
#define PARODD 0x200u
#define HUPCL 0x400u
#define CLOCAL 0x800u
#define CIBAUD 0x100F0000u
#define IBSHIFT 16
#define ADDRB 0x20000000u
#define CMSPAR 0x40000000u
#define CRTSCTS 0x80000000u

// Local flags.
#define ISIG 0x1u
#define ICANON 0x2u
#define XCASE 0x4u
#define ECHO 0x8u
#define ECHOE 0x10u
#define ECHOK 0x20u
#define ECHONL 0x40u
#define NOFLSH 0x80u
#define TOSTOP 0x100u
#define ECHOCTL 0x200u
#define ECHOPRT 0x400u
#define ECHOKE 0x800u
#define FLUSHO 0x1000u
#define PENDIN 0x4000u
#define IEXTEN 0x8000u
#define EXTPROC 0x10000u

// TCXONC and TCFLSH arguments.
#define TCOOFF 0
#define TCOON 1
#define TCIOFF 2
#define TCION 3
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

typedef unsigned char cc_t;
typedef unsigned int speed_t;
typedef unsigned int tcflag_t;

struct ktermios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

// User records: termio (18 bytes), termios (36), termios2 (44).
struct termio {
    unsigned short c_iflag;
    unsigned short c_oflag;
    unsigned short c_cflag;
    unsigned short c_lflag;
    unsigned char c_line;
    unsigned char c_cc[NCC];
};

struct termios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
};

struct termios2 {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

struct winsize {
    unsigned short ws_row;
    unsigned short ws_col;
    unsigned short ws_xpixel;
    unsigned short ws_ypixel;
};

// Terminal ioctl numbers.
#define TCGETS 0x5401
#define TCSETS 0x5402
#define TCSETSW 0x5403
#define TCSETSF 0x5404
#define TCGETA 0x5405
#define TCSETA 0x5406
#define TCSETAW 0x5407
#define TCSETAF 0x5408
#define TCSBRK 0x5409
#define TCXONC 0x540A
#define TCFLSH 0x540B
#define TIOCEXCL 0x540C
#define TIOCNXCL 0x540D
#define TIOCSCTTY 0x540E
#define TIOCGPGRP 0x540F
#define TIOCSPGRP 0x5410
#define TIOCOUTQ 0x5411
#define TIOCSTI 0x5412
#define TIOCGWINSZ 0x5413
#define TIOCSWINSZ 0x5414
#define TIOCMGET 0x5415
#define TIOCMBIS 0x5416
#define TIOCMBIC 0x5417
#define TIOCMSET 0x5418
#define TIOCGSOFTCAR 0x5419
#define TIOCSSOFTCAR 0x541A
#define FIONREAD 0x541B
#define TIOCINQ FIONREAD
#define TIOCCONS 0x541D
#define TIOCGSERIAL 0x541E
#define TIOCSSERIAL 0x541F
#define TIOCNOTTY 0x5422
#define TIOCSETD 0x5423
#define TIOCGETD 0x5424
#define TCSBRKP 0x5425
#define TIOCSBRK 0x5427
#define TIOCCBRK 0x5428
#define TIOCGSID 0x5429
#define TCGETS2 0x802C542A
#define TCSETS2 0x402C542B
#define TCSETSW2 0x402C542C
#define TCSETSF2 0x402C542D
#define TIOCGRS485 0x542E
#define TIOCSRS485 0x542F
#define TIOCGDEV 0x80045432
#define TIOCVHANGUP 0x5437
#define TIOCGEXCL 0x80045440
#define TIOCGPTPEER 0x5441
#define TIOCSERCONFIG 0x5453
#define TIOCGLCKTRMIOS 0x5456
#define TIOCSLCKTRMIOS 0x5457
#define TIOCSERGETLSR 0x5459
#define TIOCMIWAIT 0x545C
#define TIOCGICOUNT 0x545D

// Modem lines.
#define TIOCM_LE 0x001
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_ST 0x008
#define TIOCM_SR 0x010
#define TIOCM_CTS 0x020
#define TIOCM_CAR 0x040
#define TIOCM_RNG 0x080
#define TIOCM_DSR 0x100
#define TIOCM_CD TIOCM_CAR
#define TIOCM_RI TIOCM_RNG
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000
#define TIOCSER_TEMT 0x01

// Line-discipline numbers.
#define N_TTY 0
#define N_NULL 27
#define NR_LDISCS 31

// Speeds: encoding and decoding of the speed fields.
speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old);
bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);
unsigned char tty_get_char_size(unsigned int cflag);
unsigned char tty_get_frame_size(unsigned int cflag);

extern const struct ktermios tty_std_termios;
