// Ethernet address text: six two-digit hex groups joined by colons.
#include <norix/etherdevice.h>
#include <norix/ctype.h>
#include <norix/hexdump.h>


bool mac_pton(const char *s, u8 *mac)
{
    // Check everything before writing, so a bad text leaves mac untouched.
    // Stepping stops at the first NUL, so a short text is never overrun.
    for (size_t i = 0; i < 6; i++) {
        if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
            return false;
        if (i != 5 && s[i * 3 + 2] != ':')
            return false;
    }
    for (size_t i = 0; i < 6; i++)
        mac[i] = (u8)((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
    return true;
}
