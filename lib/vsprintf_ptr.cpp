// The %p extensions: plain %p never shows a kernel address (it prints a
// keyed hash), the letters after the 'p' select what the pointer points to.
// Extensions that build text in a local buffer live in their own
// non-inlined functions so that the formatter's own frame stays small.
#include <norix/errname.h>
#include <norix/kallsyms.h>
#include <norix/string_helpers.h>
#include <norix/hexdump.h>
#include <norix/sprintf.h>
#include <norix/printf_spec.h>
#include <norix/ctype.h>
#include <norix/errno.h>
#include <norix/find.h>
#include <norix/init.h>
#include <norix/kernel.h>
#include <norix/preempt.h>
#include <norix/string.h>
#include <asm/barrier.h>

int kptr_restrict;

static bool no_hash_pointers __ro_after_init;
static int debug_boot_weak_hash __ro_after_init;

// Set once the hash key is filled from the random-number generator; until
// then plain %p prints "(ptrval)". Filling the key and the keyed hash itself
// need SipHash and the generator, which are not part of this kernel yet.
static bool filled_random_ptr_key;

// Plain %p shows this many hexadecimal digits: all of a pointer.
static constexpr int kPtrDigits = 2 * sizeof(void *);

static int __init no_hash_pointers_enable(char *str)
{
    if (no_hash_pointers)
        return 0;
    no_hash_pointers = true;

    pr_warn("**********************************************************\n");
    pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
    pr_warn("**                                                      **\n");
    pr_warn("** This system shows unhashed kernel memory addresses   **\n");
    pr_warn("** via the console, logs, and other interfaces. This    **\n");
    pr_warn("** might reduce the security of your system.            **\n");
    pr_warn("**                                                      **\n");
    pr_warn("** If you see this message and you are not debugging    **\n");
    pr_warn("** the kernel, report this immediately to your system   **\n");
    pr_warn("** administrator!                                       **\n");
    pr_warn("**                                                      **\n");
    pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
    pr_warn("**********************************************************\n");
    return 0;
}
early_param("no_hash_pointers", no_hash_pointers_enable);

static int __init debug_boot_weak_hash_enable(char *str)
{
    debug_boot_weak_hash = 1;
    pr_info("debug_boot_weak_hash enabled\n");
    return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

static int __ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
    if (!READ_ONCE(filled_random_ptr_key))
        return -EBUSY;
    // Pairs with the write barrier of the key filler: never hash with a
    // half-written key.
    smp_rmb();
    return -EBUSY;
}

int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
    return __ptr_to_hashval(ptr, hashval_out);
}

// %px: the raw value, all digits unless the caller gave a width.
static char *pointer_string(char *buf, char *end, const void *ptr, struct printf_spec fspec)
{
    fspec.base = 16;
    fspec.flags |= SMALL;
    if (fspec.field_width == -1) {
        fspec.field_width = kPtrDigits;
        fspec.flags |= ZEROPAD;
    }
    return number(buf, end, (unsigned long)ptr, fspec);
}

static char *ptr_to_id(char *buf, char *end, const void *ptr, struct printf_spec fspec)
{
    unsigned long hashval;

    // NULL and error values carry no layout information.
    if (no_hash_pointers || !ptr || IS_ERR_VALUE(ptr))
        return pointer_string(buf, end, ptr, fspec);

    if (unlikely(debug_boot_weak_hash)) {
        hashval = (u32)((u32)(unsigned long)ptr * 0x61C88647u);
        return pointer_string(buf, end, (const void *)hashval, fspec);
    }

    if (__ptr_to_hashval(ptr, &hashval) < 0) {
        fspec.field_width = kPtrDigits;
        return error_string(buf, end, "(ptrval)", fspec);
    }
    return pointer_string(buf, end, (const void *)hashval, fspec);
}

static char *default_pointer(char *buf, char *end, const void *ptr, struct printf_spec fspec)
{
    return ptr_to_id(buf, end, ptr, fspec);
}

static char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec fspec)
{
    switch (kptr_restrict) {
    case 0:
        return default_pointer(buf, end, ptr, fspec);
    case 1:
        // Interrupt handlers run with whatever task was interrupted: its
        // credentials say nothing about the reader.
        if (!in_task()) {
            if (fspec.field_width == -1)
                fspec.field_width = kPtrDigits;
            return error_string(buf, end, "pK-error", fspec);
        }
        // The real value needs CAP_SYSLOG and matching real and effective
        // ids; without task credentials no caller can show them.
        ptr = nullptr;
        break;
    default:
        ptr = nullptr;
        break;
    }
    return pointer_string(buf, end, ptr, fspec);
}

// %pe: the error's name when known, else its number.
static char *err_ptr(char *buf, char *end, void *ptr, struct printf_spec fspec)
{
    int err = PTR_ERR(ptr);
    const char *sym = errname(err);

    if (sym)
        return string_nocheck(buf, end, sym, fspec);
    fspec.flags |= SIGN;
    fspec.base = 10;
    return number(buf, end, (long long)err, fspec);
}

// %pS, %ps, %pB and their 'b', 'R' forms: the address is never
// dereferenced; the symbol table names it.
static noinline char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec fspec, const char *fmt)
{
    char sym[KSYM_SYMBOL_LEN];
    unsigned long value = (unsigned long)ptr;

    if (fmt[0] == 'B' && fmt[1] == 'b')
        sprint_backtrace_build_id(sym, value);
    else if (fmt[0] == 'B')
        sprint_backtrace(sym, value);
    else if (fmt[0] == 'S' && (fmt[1] == 'b' || (fmt[1] == 'R' && fmt[2] == 'b')))
        sprint_symbol_build_id(sym, value);
    else if (fmt[0] == 's')
        sprint_symbol_no_offset(sym, value);
    else
        sprint_symbol(sym, value);
    return string_nocheck(buf, end, sym, fspec);
}

// %ph: up to 64 bytes as hexadecimal pairs.
static char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec, const char *fmt)
{
    char separator;
    int len;

    if (fspec.field_width == 0)
        return buf;
    if (check_pointer(&buf, end, addr, fspec))
        return buf;

    switch (fmt[1]) {
    case 'C':
        separator = ':';
        break;
    case 'D':
        separator = '-';
        break;
    case 'N':
        separator = 0;
        break;
    default:
        separator = ' ';
        break;
    }

    len = fspec.field_width > 0 ? min(fspec.field_width, 64) : 1;
    for (int i = 0; i < len; ++i) {
        if (buf < end)
            *buf = hex_asc[addr[i] >> 4];
        ++buf;
        if (buf < end)
            *buf = hex_asc[addr[i] & 0xf];
        ++buf;
        if (separator && i != len - 1) {
            if (buf < end)
                *buf = separator;
            ++buf;
        }
    }
    return buf;
}

static constexpr int kBitsPerLong = 8 * sizeof(unsigned long);

// %pb: 32-bit chunks, most significant first.
static noinline char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, struct printf_spec fspec,
                                    const char *fmt)
{
    const int chunk_bits = 32;
    int nr_bits = max_t(int, fspec.field_width, 0);
    bool first = true;

    if (check_pointer(&buf, end, bitmap, fspec))
        return buf;

    fspec.flags = SMALL | ZEROPAD;
    fspec.base = 16;
    fspec.precision = -1;

    int chunksz = nr_bits & (chunk_bits - 1);
    if (chunksz == 0)
        chunksz = chunk_bits;

    for (int i = ALIGN(nr_bits, chunk_bits) - chunk_bits; i >= 0; i -= chunk_bits) {
        unsigned long long chunkmask = (1ULL << chunksz) - 1;
        int word = i / kBitsPerLong;
        int bit = i % kBitsPerLong;
        unsigned long long val = (bitmap[word] >> bit) & chunkmask;

        if (!first) {
            if (buf < end)
                *buf = ',';
            buf++;
        }
        first = false;

        fspec.field_width = DIV_ROUND_UP(chunksz, 4);
        buf = number(buf, end, val, fspec);
        chunksz = chunk_bits;
    }
    return buf;
}

// %pbl: ascending ranges of set bits, "0-3,8,10-11".
static noinline char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap,
                                         struct printf_spec fspec, const char *fmt)
{
    unsigned long nr_bits = max_t(int, fspec.field_width, 0);
    unsigned long rbot, rtop;
    bool first = true;

    if (check_pointer(&buf, end, bitmap, fspec))
        return buf;

    for (rbot = find_next_bit(bitmap, nr_bits, 0); rbot < nr_bits; rbot = find_next_bit(bitmap, nr_bits, rtop + 1)) {
        rtop = find_next_zero_bit(bitmap, nr_bits, rbot + 1) - 1;

        if (!first) {
            if (buf < end)
                *buf = ',';
            buf++;
        }
        first = false;

        buf = number(buf, end, rbot, default_dec_spec);
        if (rtop != rbot) {
            if (buf < end)
                *buf = '-';
            buf++;
            buf = number(buf, end, rtop, default_dec_spec);
        }
    }
    return buf;
}

static constexpr u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
static constexpr u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

static noinline char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec, const char *fmt)
{
    char uuid[36 + 1];
    char *p = uuid;
    const u8 *index = uuid_index;
    bool uc = false;

    if (check_pointer(&buf, end, addr, fspec))
        return buf;

    switch (fmt[1]) {
    case 'L':
        uc = true;
        fallthrough;
    case 'l':
        index = guid_index;
        break;
    case 'B':
        uc = true;
        break;
    }

    for (int i = 0; i < 16; i++) {
        p = put_hex_byte(p, addr[index[i]], uc);
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = 0;
    return string_nocheck(buf, end, uuid, fspec);
}

static noinline char *fourcc_string(char *buf, char *end, const void *fourcc, struct printf_spec fspec,
                                    const char *fmt)
{
    char output[sizeof("0123 little-endian (0x01234567)")];
    char *p = output;

    if (fmt[1] != 'c' || fmt[2] != 'c')
        return error_string(buf, end, "(%p4?)", fspec);
    if (check_pointer(&buf, end, fourcc, fspec))
        return buf;

    u32 orig;
    __builtin_memcpy(&orig, fourcc, sizeof(orig));
    u32 val = orig & ~(1u << 31);

    for (unsigned int i = 0; i < sizeof(u32); i++) {
        unsigned char c = val >> (i * 8);
        *p++ = isascii(c) && isprint(c) ? c : '.';
    }
    *p++ = ' ';
    p = stpcpy(p, (orig & (1u << 31)) ? "big-endian" : "little-endian");
    *p++ = ' ';
    *p++ = '(';
    p = special_hex_number(p, output + sizeof(output) - 2, orig, sizeof(u32));
    *p++ = ')';
    *p = '\0';
    return string(buf, end, output, fspec);
}

static char *va_format(char *buf, char *end, struct va_format *va_fmt, struct printf_spec fspec, const char *fmt)
{
    va_list va;

    if (check_pointer(&buf, end, va_fmt, fspec))
        return buf;

    va_copy(va, *va_fmt->va);
    buf += vsnprintf(buf, end > buf ? end - buf : 0, va_fmt->fmt, va);
    va_end(va);
    return buf;
}

static char *netdev_bits(char *buf, char *end, const void *addr, struct printf_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, addr, fspec))
        return buf;

    switch (fmt[1]) {
    case 'F': {
        u64 features;
        __builtin_memcpy(&features, addr, sizeof(features));
        return special_hex_number(buf, end, features, sizeof(features));
    }
    default:
        return error_string(buf, end, "(%pN?)", fspec);
    }
}

// %pE: a byte buffer escaped by the classes the letters after 'E' name.
static char *escaped_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec, const char *fmt)
{
    if (fspec.field_width == 0)
        return buf;
    if (check_pointer(&buf, end, addr, fspec))
        return buf;

    unsigned int flags = 0;
    for (bool more = true; more && *++fmt;) {
        switch (*fmt) {
        case 'a': flags |= ESCAPE_ANY; break;
        case 'c': flags |= ESCAPE_SPECIAL; break;
        case 'h': flags |= ESCAPE_HEX; break;
        case 'n': flags |= ESCAPE_NULL; break;
        case 'o': flags |= ESCAPE_OCTAL; break;
        case 'p': flags |= ESCAPE_NP; break;
        case 's': flags |= ESCAPE_SPACE; break;
        default: more = false; break;
        }
    }
    if (!flags)
        flags = ESCAPE_ANY_NP;

    int len = fspec.field_width < 0 ? 1 : fspec.field_width;
    size_t room = buf < end ? (size_t)(end - buf) : 0;
    return buf + string_escape_mem(reinterpret_cast<const char *>(addr), len, buf, room, flags, nullptr);
}

// %pa, %pap, %pad: physical and DMA addresses are 32 bits wide here.
static char *address_val(char *buf, char *end, const void *addr, struct printf_spec fspec, const char *fmt)
{
    if (check_pointer(&buf, end, addr, fspec))
        return buf;

    u32 num;
    __builtin_memcpy(&num, addr, sizeof(num));
    return special_hex_number(buf, end, num, sizeof(num));
}

char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec fspec)
{
    switch (*fmt) {
    case 'S':
    case 's':
    case 'B':
        return symbol_string(buf, end, ptr, fspec, fmt);
    case 'h':
        return hex_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
    case 'E':
        return escaped_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
    case 'b':
        if (fmt[1] == 'l')
            return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr), fspec, fmt);
        return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), fspec, fmt);
    case 'M':
    case 'm':
        return mac_address_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
    case 'I':
    case 'i':
        return ip_addr_string(buf, end, ptr, fspec, fmt);
    case 'U':
        return uuid_string(buf, end, static_cast<const u8 *>(ptr), fspec, fmt);
    case 'V':
        return va_format(buf, end, static_cast<struct va_format *>(ptr), fspec, fmt);
    case 'K':
        return restricted_pointer(buf, end, ptr, fspec);
    case 'N':
        return netdev_bits(buf, end, ptr, fspec, fmt);
    case '4':
        return fourcc_string(buf, end, ptr, fspec, fmt);
    case 'a':
        return address_val(buf, end, ptr, fspec, fmt);
    case 'x':
        return pointer_string(buf, end, ptr, fspec);
    case 'R':
    case 'r':
        return resource_string(buf, end, static_cast<struct resource *>(ptr), fspec, fmt);
    case 'O':
        return device_node_string(buf, end, static_cast<struct device_node *>(ptr), fspec, fmt);
    case 'f':
        if (fmt[1] == 'w')
            return fwnode_string(buf, end, static_cast<struct fwnode_handle *>(ptr), fspec, fmt);
        return default_pointer(buf, end, ptr, fspec);
    case 'G':
        return flags_string(buf, end, ptr, fspec, fmt);
    case 'd':
        return dentry_name(buf, end, static_cast<const struct dentry *>(ptr), fspec, fmt);
    case 'g':
        return bdev_name(buf, end, static_cast<struct block_device *>(ptr), fspec, fmt);
    case 'D':
        return file_dentry_name(buf, end, static_cast<const struct file *>(ptr), fspec, fmt);
    case 'e':
        if (!IS_ERR(ptr))
            return default_pointer(buf, end, ptr, fspec);
        return err_ptr(buf, end, ptr, fspec);
    case 'u':
    case 'k':
        if (fmt[1] == 's')
            return string(buf, end, static_cast<const char *>(ptr), fspec);
        return error_string(buf, end, "(einval)", fspec);
    case 'A':
        WARN_ONCE(1, "Please remove %%pA from non-Rust code\n");
        return error_string(buf, end, "(%pA?)", fspec);
    default:
        return default_pointer(buf, end, ptr, fspec);
    }
}
