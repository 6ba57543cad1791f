// The standard terminal settings and their speeds: the table of speed
// codes, decoding the speed fields, encoding speeds into them, and the
// frame-size helpers.
#include <norix/termios.h>
#include <norix/kernel.h>

const struct ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {0x03, 0x1c, 0x7f, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 0, 0, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

static const speed_t baud_table[] = {
    0,      50,     75,     110,    134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,  38400,   57600,   115200,  230400,  460800,  500000,  576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

static const tcflag_t baud_bits[] = {
    B0,      B50,      B75,      B110,     B134,     B150,     B200,     B300,     B600,     B1200,    B1800,
    B2400,   B4800,    B9600,    B19200,   B38400,   B57600,   B115200,  B230400,  B460800,  B500000,  B576000,
    B921600, B1000000, B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000,
};

static const int n_baud_table = ARRAY_SIZE(baud_table);

speed_t tty_termios_baud_rate(const struct ktermios *termios)
{
    unsigned int cbaud = termios->c_cflag & CBAUD;

    if (cbaud == BOTHER)
        return termios->c_ospeed;
    if (cbaud & CBAUDEX) {
        cbaud &= ~CBAUDEX;
        cbaud += 15;
    }
    return cbaud >= (unsigned)n_baud_table ? 0 : baud_table[cbaud];
}

speed_t tty_termios_input_baud_rate(const struct ktermios *termios)
{
    unsigned int cbaud = (termios->c_cflag >> IBSHIFT) & CBAUD;

    if (cbaud == B0)
        return tty_termios_baud_rate(termios);
    if (cbaud == BOTHER)
        return termios->c_ispeed;
    if (cbaud & CBAUDEX) {
        cbaud &= ~CBAUDEX;
        cbaud += 15;
    }
    return cbaud >= (unsigned)n_baud_table ? 0 : baud_table[cbaud];
}

// Speeds within 2 % of a table entry get its code; others are stored as
// numbers with BOTHER.
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
    int i = 0;
    int ifound = -1, ofound = -1;
    int iclose = ibaud / 50, oclose = obaud / 50;
    int ibinput = 0;

    if (obaud == 0)
        ibaud = 0;
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;

    if (((termios->c_cflag >> IBSHIFT) & CBAUD) != B0)
        ibinput = 1;
    if ((termios->c_cflag & CBAUD) == BOTHER) {
        oclose = 0;
        if (!ibinput)
            iclose = 0;
    }
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        iclose = 0;

    termios->c_cflag &= ~CBAUD;
    termios->c_cflag &= ~CIBAUD;

    do {
        if ((long)obaud - oclose <= (long)baud_table[i] && (long)obaud + oclose >= (long)baud_table[i]) {
            termios->c_cflag |= baud_bits[i];
            ofound = i;
        }
        if ((long)ibaud - iclose <= (long)baud_table[i] && (long)ibaud + iclose >= (long)baud_table[i]) {
            // Same speed as the output and none requested: leave the
            // input field 0.
            if (ofound == i && !ibinput) {
                ifound = i;
            } else {
                ifound = i;
                termios->c_cflag |= (baud_bits[i] << IBSHIFT);
            }
        }
    } while (++i < n_baud_table);

    if (ofound == -1)
        termios->c_cflag |= BOTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= (BOTHER << IBSHIFT);
}

void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old)
{
    new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
    new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
    new_termios->c_ispeed = old->c_ispeed;
    new_termios->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return true;
    if ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL))
        return true;
    return false;
}

unsigned char tty_get_char_size(unsigned int cflag)
{
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    case CS8:
    default:
        return 8;
    }
}

unsigned char tty_get_frame_size(unsigned int cflag)
{
    unsigned char bits = 2 + tty_get_char_size(cflag);

    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    if (cflag & ADDRB)
        bits++;
    return bits;
}

