// Object identifier registry. The BER encodings, their index and the
// hash-ordered search table are all computed at compile time from the dotted
// forms below, which follow the order of enum OID.
#include <norix/oid_registry.h>
#include <norix/bug.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/sprintf.h>
#include <norix/string.h>

namespace {

constexpr const char *oid_dotted[] = {
    "1.2.840.10040.4.3",
    "1.2.840.10040.4.1",
    "1.2.840.10045.2.1",
    "1.2.840.10045.3.1.1",
    "1.2.840.10045.3.1.7",
    "1.2.840.10045.4.1",
    "1.2.840.10045.4.3.1",
    "1.2.840.10045.4.3.2",
    "1.2.840.10045.4.3.3",
    "1.2.840.10045.4.3.4",
    "1.2.840.113549.1.1.1",
    "1.2.840.113549.1.1.2",
    "1.2.840.113549.1.1.3",
    "1.2.840.113549.1.1.4",
    "1.2.840.113549.1.1.5",
    "1.2.840.113549.1.1.11",
    "1.2.840.113549.1.1.12",
    "1.2.840.113549.1.1.13",
    "1.2.840.113549.1.1.14",
    "1.2.840.113549.1.7.1",
    "1.2.840.113549.1.7.2",
    "1.2.840.113549.1.9.1",
    "1.2.840.113549.1.9.3",
    "1.2.840.113549.1.9.4",
    "1.2.840.113549.1.9.5",
    "1.2.840.113549.1.9.15",
    "1.2.840.113549.1.9.16.2.11",
    "1.2.840.113549.2.2",
    "1.2.840.113549.2.4",
    "1.2.840.113549.2.5",
    "1.2.840.48018.1.2.2",
    "1.2.840.113554.1.2.2",
    "1.2.840.113554.1.2.2.3",
    "1.3.6.1.4.1.311.2.1.4",
    "1.3.6.1.4.1.311.2.1.11",
    "1.3.6.1.4.1.311.2.1.12",
    "1.3.6.1.4.1.311.2.1.15",
    "1.3.6.1.4.1.311.2.1.21",
    "1.3.6.1.4.1.311.16.4",
    "1.3.6.1.4.1.311.2.2.10",
    "1.3.6.1.4.1.311.2.2.30",
    "1.3.6.1.5.5.2",
    "1.3.6.1.5.2.5",
    "1.3.5.1.5.2.7",
    "1.3.6.1.5.5.14",
    "1.3.6.1.5.5.7.1.1",
    "1.3.14.3.2.26",
    "1.3.132.0.34",
    "2.16.840.1.101.3.4.2.1",
    "2.16.840.1.101.3.4.2.2",
    "2.16.840.1.101.3.4.2.3",
    "2.16.840.1.101.3.4.2.4",
    "2.5.4.3",
    "2.5.4.4",
    "2.5.4.6",
    "2.5.4.7",
    "2.5.4.8",
    "2.5.4.10",
    "2.5.4.11",
    "2.5.4.12",
    "2.5.4.13",
    "2.5.4.41",
    "2.5.4.42",
    "2.5.4.43",
    "2.5.4.44",
    "2.5.29.14",
    "2.5.29.15",
    "2.5.29.17",
    "2.5.29.18",
    "2.5.29.19",
    "2.5.29.31",
    "2.5.29.32",
    "2.5.29.35",
    "2.5.29.37",
    "1.2.752.43.14.2",
    "1.2.752.43.14.3",
    "1.2.643.2.2.35.1",
    "1.2.643.2.2.35.2",
    "1.2.643.2.2.35.3",
    "1.2.643.7.1.1.1.1",
    "1.2.643.7.1.1.1.2",
    "1.2.643.7.1.1.2.2",
    "1.2.643.7.1.1.2.3",
    "1.2.643.7.1.1.3.2",
    "1.2.643.7.1.1.3.3",
    "1.2.643.7.1.2.1.1.1",
    "1.2.643.7.1.2.1.1.2",
    "1.2.643.7.1.2.1.1.3",
    "1.2.643.7.1.2.1.1.4",
    "1.2.643.7.1.2.1.2.1",
    "1.2.643.7.1.2.1.2.2",
    "1.2.643.7.1.2.1.2.3",
    "1.2.156.10197.1.301",
    "1.2.156.10197.1.401",
    "1.2.156.10197.1.501",
    "1.2.156.10197.1.504",
    "2.23.133.10.1.3",
    "2.23.133.10.1.4",
    "2.23.133.10.1.5",};
static_assert(ARRAY_SIZE(oid_dotted) == OID__NR, "one dotted form per enum OID value");

constexpr size_t encoded_length(const char *s)
{
    // The first two arcs share one byte; each later arc takes 7 bits a byte.
    size_t len = 1;
    int arc = 0;
    unsigned long v = 0;
    for (;; s++) {
        if (*s >= '0' && *s <= '9') {
            v = v * 10 + (*s - '0');
            continue;
        }
        if (arc >= 2) {
            do {
                len++;
                v >>= 7;
            } while (v);
        }
        arc++;
        v = 0;
        if (!*s)
            return len;
    }
}

constexpr size_t total_length()
{
    size_t n = 0;
    for (const char *s : oid_dotted)
        n += encoded_length(s);
    return n;
}

constexpr size_t OID_DATA_LEN = total_length();

struct oid_search_entry {
    u8 hash;
    u8 oid; // enum OID value
};

struct oid_tables {
    u8 data[OID_DATA_LEN];
    u16 index[OID__NR + 1];
    oid_search_entry search[OID__NR];
};

constexpr size_t encode(const char *s, u8 *out)
{
    unsigned long arcs[32] = {};
    size_t n = 0;
    for (;; s++) {
        if (*s >= '0' && *s <= '9') {
            arcs[n] = arcs[n] * 10 + (*s - '0');
            continue;
        }
        n++;
        if (!*s)
            break;
    }
    size_t len = 0;
    out[len++] = (u8)(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < n; i++) {
        u8 tmp[8] = {};
        size_t k = 0;
        unsigned long v = arcs[i];
        do {
            tmp[k++] = v & 0x7f;
            v >>= 7;
        } while (v);
        while (k--)
            out[len++] = tmp[k] | (k ? 0x80 : 0);
    }
    return len;
}

constexpr u8 oid_hash(const u8 *p, size_t size)
{
    u32 h = (u32)size - 1;
    for (size_t i = 0; i < size; i++)
        h += (u32)p[i] * 33;
    h = (h >> 24) ^ (h >> 16) ^ (h >> 8) ^ h;
    return (u8)h;
}

// Search order: hash, then length, then the bytes from the last backwards.
constexpr int oid_compare(u8 ha, const u8 *a, size_t alen, u8 hb, const u8 *b, size_t blen)
{
    if (ha != hb)
        return ha < hb ? -1 : 1;
    if (alen != blen)
        return alen < blen ? -1 : 1;
    for (size_t i = alen; i-- > 0;)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

consteval oid_tables make_tables()
{
    oid_tables t{};
    size_t at = 0;
    for (size_t i = 0; i < OID__NR; i++) {
        t.index[i] = (u16)at;
        at += encode(oid_dotted[i], t.data + at);
    }
    t.index[OID__NR] = (u16)at;
    for (size_t i = 0; i < OID__NR; i++)
        t.search[i] = { oid_hash(t.data + t.index[i], t.index[i + 1] - t.index[i]), (u8)i };
    // Insertion sort: small, and only ever run by the compiler.
    for (size_t i = 1; i < OID__NR; i++) {
        for (size_t j = i; j > 0; j--) {
            const oid_search_entry &a = t.search[j - 1], &b = t.search[j];
            if (oid_compare(a.hash, t.data + t.index[a.oid], t.index[a.oid + 1] - t.index[a.oid], b.hash,
                            t.data + t.index[b.oid], t.index[b.oid + 1] - t.index[b.oid]) <= 0)
                break;
            oid_search_entry tmp = t.search[j - 1];
            t.search[j - 1] = t.search[j];
            t.search[j] = tmp;
        }
    }
    return t;
}

constexpr oid_tables oid_tab = make_tables();

} // namespace

enum OID look_up_OID(const void *data, size_t datasize)
{
    const u8 *octets = static_cast<const u8 *>(data);
    u8 hash = oid_hash(octets, datasize);
    unsigned int i = 0, j = OID__NR;

    // Bisection over the table in its own order.
    while (i < j) {
        unsigned int k = (i + j) / 2;
        const oid_search_entry &e = oid_tab.search[k];
        size_t off = oid_tab.index[e.oid];
        size_t len = oid_tab.index[e.oid + 1] - off;
        int c = oid_compare(hash, octets, datasize, e.hash, oid_tab.data + off, len);
        if (c == 0)
            return (enum OID)e.oid;
        if (c < 0)
            j = k;
        else
            i = k + 1;
    }
    return OID__NR;
}

// data is a whole OBJECT IDENTIFIER element: tag 6, short-form length.
int parse_OID(const void *data, size_t datasize, enum OID *oid)
{
    const unsigned char *v = static_cast<const unsigned char *>(data);

    if (datasize < 3 || v[0] != 6 || v[1] != datasize - 2)
        return -EBADMSG;
    *oid = look_up_OID(v + 2, datasize - 2);
    return 0;
}

int sprint_oid(const void *data, size_t datasize, char *buffer, size_t bufsize)
{
    const unsigned char *v = static_cast<const unsigned char *>(data), *end = v + datasize;
    unsigned long num;
    unsigned char n;
    size_t ret;
    int count;

    if (v >= end)
        goto bad;

    n = *v++;
    ret = count = snprintf(buffer, bufsize, "%u.%u", n / 40, n % 40);
    if (count >= (int)bufsize)
        return -ENOBUFS;
    buffer += count;
    bufsize -= count;

    while (v < end) {
        n = *v++;
        if (!(n & 0x80)) {
            num = n;
        } else {
            num = n & 0x7f;
            do {
                if (v >= end)
                    goto bad;
                n = *v++;
                num <<= 7;
                num |= n & 0x7f;
            } while (n & 0x80);
        }
        ret += count = snprintf(buffer, bufsize, ".%lu", num);
        if (count >= (int)bufsize)
            return -ENOBUFS;
        buffer += count;
        bufsize -= count;
    }
    return ret;

bad:
    snprintf(buffer, bufsize, "(bad)");
    return -EBADMSG;
}

int sprint_OID(enum OID oid, char *buffer, size_t bufsize)
{
    BUG_ON(oid >= OID__NR);
    size_t start = oid_tab.index[oid];
    int ret = sprint_oid(oid_tab.data + start, oid_tab.index[oid + 1] - start, buffer, bufsize);
    BUG_ON(ret == -EBADMSG);
    return ret;
}
