// %pM, %pm, %pI and %pi: hardware, IPv4, IPv6 and socket addresses. Every
// multi-byte field of an address is in network byte order.
#include <norix/hexdump.h>
#include <norix/sprintf.h>
#include <norix/printf_spec.h>
#include <norix/ctype.h>
#include <norix/kernel.h>
#include <norix/string.h>

namespace {

constexpr u16 kFamilyInet = 2;
constexpr u16 kFamilyInet6 = 10;

// Socket address layouts: the family in host order first, then (both
// families) the port at offset 2; IPv4 address at 4; IPv6 flow information
// at 4, address at 8 and scope id (host order) at 24.
constexpr int kSaPort = 2;
constexpr int kSinAddr = 4;
constexpr int kSin6Flowinfo = 4;
constexpr int kSin6Addr = 8;
constexpr int kSin6ScopeId = 24;

inline u16 get_be16(const u8 *p)
{
    return (u16)(p[0] << 8 | p[1]);
}

inline u32 get_be32(const u8 *p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

template <typename T>
inline T get_host(const u8 *p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}

// Appends to a fixed text buffer without ever writing past it; the text is
// cut if a caller's field width makes a number wider than its share.
struct text_buf {
    char *p;
    char *end;

    void put(char c)
    {
        if (p < end - 1)
            *p++ = c;
    }
    void num(unsigned long long n, struct printf_spec fspec)
    {
        char *q = number(p, end - 1, n, fspec);
        p = q < end - 1 ? q : end - 1;
    }
    void finish() { *p = '\0'; }
};

} // namespace

char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec, const char *fmt)
{
    char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
    char *p = mac_addr;
    char separator = ':';
    bool reversed = false;

    if (check_pointer(&buf, end, addr, fspec))
        return buf;

    switch (fmt[1]) {
    case 'F':
        separator = '-';
        break;
    case 'R':
        reversed = true;
        break;
    }

    for (int i = 0; i < 6; i++) {
        p = put_hex_byte(p, reversed ? addr[5 - i] : addr[i]);
        if (fmt[0] == 'M' && i != 5)
            *p++ = separator;
    }
    *p = '\0';
    return string_nocheck(buf, end, mac_addr, fspec);
}

// fmt[0] is 'I' or 'i' (three-digit octets), fmt[2] the byte order.
static noinline char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
    bool leading_zeros = fmt[0] == 'i';
    int index = 0, step = 1;

    switch (fmt[2]) {
    case 'h':
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
            index = 3;
            step = -1;
        }
        break;
    case 'l':
        index = 3;
        step = -1;
        break;
    default:
        break;
    }

    for (int i = 0; i < 4; i++) {
        char temp[4] __aligned(2);
        int digits = put_dec(temp, addr[index]) - temp;
        if (leading_zeros) {
            if (digits < 3)
                *p++ = '0';
            if (digits < 2)
                *p++ = '0';
        }
        while (digits--)
            *p++ = temp[digits];
        if (i < 3)
            *p++ = '.';
        index += step;
    }
    *p = '\0';
    return p;
}

static noinline char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
    for (int i = 0; i < 8; i++) {
        p = put_hex_byte(p, *addr++);
        p = put_hex_byte(p, *addr++);
        if (fmt[0] == 'I' && i != 7)
            *p++ = ':';
    }
    *p = '\0';
    return p;
}

static noinline char *ip6_compressed_string(char *p, const u8 *addr)
{
    u8 in6[16];
    u8 zerolength[8] = {};
    int longest = 1;
    int colonpos = -1;
    bool needcolon = false;

    memcpy(in6, addr, sizeof(in6));

    bool v4mapped = !memchr_inv(in6, 0, 10) && in6[10] == 0xff && in6[11] == 0xff;
    // ISATAP interface identifiers: 0000:5efe or 0200:5efe.
    bool isatap = (in6[8] | 0x02) == 0x02 && in6[9] == 0 && in6[10] == 0x5e && in6[11] == 0xfe;
    bool use_ipv4 = v4mapped || isatap;
    int range = use_ipv4 ? 6 : 8;

    for (int i = 0; i < range; i++) {
        for (int j = i; j < range; j++) {
            if (in6[2 * j] || in6[2 * j + 1])
                break;
            zerolength[i]++;
        }
    }
    for (int i = 0; i < range; i++) {
        if (zerolength[i] > longest) {
            longest = zerolength[i];
            colonpos = i;
        }
    }
    // A single zero group is never compressed (colonpos stays -1).

    for (int i = 0; i < range; i++) {
        if (i == colonpos) {
            if (needcolon || i == 0)
                *p++ = ':';
            *p++ = ':';
            needcolon = false;
            i += longest - 1;
            continue;
        }
        if (needcolon) {
            *p++ = ':';
            needcolon = false;
        }
        u8 hi = in6[2 * i], lo = in6[2 * i + 1];
        if (hi) {
            if (hi > 0x0f)
                p = put_hex_byte(p, hi);
            else
                *p++ = hex_asc[hi];
            p = put_hex_byte(p, lo);
        } else if (lo > 0x0f) {
            p = put_hex_byte(p, lo);
        } else {
            *p++ = hex_asc[lo];
        }
        needcolon = true;
    }

    if (use_ipv4) {
        if (needcolon)
            *p++ = ':';
        p = ip4_string(p, &in6[12], "I4");
    }
    *p = '\0';
    return p;
}

static noinline char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec,
                                      const char *fmt)
{
    char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

    if (fmt[0] == 'I' && fmt[2] == 'c')
        ip6_compressed_string(ip6_addr, addr);
    else
        ip6_string(ip6_addr, addr, fmt);
    return string_nocheck(buf, end, ip6_addr, fspec);
}

static noinline char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec,
                                      const char *fmt)
{
    char ip4_addr[sizeof("255.255.255.255")];

    ip4_string(ip4_addr, addr, fmt);
    return string_nocheck(buf, end, ip4_addr, fspec);
}

// fmt points at the 'I' or 'i' of "IS..."; the letters after the 'S' are
// options in any order.
static noinline char *ip6_addr_string_sa(char *buf, char *end, const u8 *sa, struct printf_spec fspec,
                                         const char *fmt)
{
    bool have_p = false, have_s = false, have_f = false, have_c = false;
    char ip6_addr[78];
    const char fmt6[2] = {fmt[0], '6'};
    text_buf t = {ip6_addr, ip6_addr + sizeof(ip6_addr)};

    fmt++;
    while (isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p':
            have_p = true;
            break;
        case 'f':
            have_f = true;
            break;
        case 's':
            have_s = true;
            break;
        case 'c':
            have_c = true;
            break;
        }
    }

    bool bracket = have_p || have_s || have_f;
    if (bracket)
        t.put('[');
    if (fmt6[0] == 'I' && have_c)
        t.p = ip6_compressed_string(t.p, sa + kSin6Addr);
    else
        t.p = ip6_string(t.p, sa + kSin6Addr, fmt6);
    if (bracket)
        t.put(']');
    if (have_p) {
        t.put(':');
        t.num(get_be16(sa + kSaPort), fspec);
    }
    if (have_f) {
        t.put('/');
        t.num(get_be32(sa + kSin6Flowinfo) & 0x0fffffff, fspec);
    }
    if (have_s) {
        t.put('%');
        t.num(get_host<u32>(sa + kSin6ScopeId), fspec);
    }
    t.finish();
    return string_nocheck(buf, end, ip6_addr, fspec);
}

static noinline char *ip4_addr_string_sa(char *buf, char *end, const u8 *sa, struct printf_spec fspec,
                                         const char *fmt)
{
    bool have_p = false;
    char ip4_addr[23];
    char fmt4[3] = {fmt[0], '4', 0};
    text_buf t = {ip4_addr, ip4_addr + sizeof(ip4_addr)};

    fmt++;
    while (isalpha(*++fmt)) {
        switch (*fmt) {
        case 'p':
            have_p = true;
            break;
        case 'h':
        case 'l':
        case 'n':
        case 'b':
            fmt4[2] = *fmt;
            break;
        }
    }

    t.p = ip4_string(t.p, sa + kSinAddr, fmt4);
    if (have_p) {
        t.put(':');
        t.num(get_be16(sa + kSaPort), fspec);
    }
    t.finish();
    return string_nocheck(buf, end, ip4_addr, fspec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, ptr, fspec))
        return buf;

    const u8 *addr = static_cast<const u8 *>(ptr);
    switch (fmt[1]) {
    case '6':
        return ip6_addr_string(buf, end, addr, fspec, fmt);
    case '4':
        return ip4_addr_string(buf, end, addr, fspec, fmt);
    case 'S':
        switch (get_host<u16>(addr)) {
        case kFamilyInet:
            return ip4_addr_string_sa(buf, end, addr, fspec, fmt);
        case kFamilyInet6:
            return ip6_addr_string_sa(buf, end, addr, fspec, fmt);
        default:
            return error_string(buf, end, "(einval)", fspec);
        }
    }
    return error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", fspec);
}
