#pragma once
// The formatter's internals shared by its companions: the printf core
// (lib/vsprintf.cpp), the pointer extensions (lib/vsprintf_ptr.cpp,
// lib/vsprintf_net.cpp), binary printf (lib/vsprintf_bin.cpp) and any
// other %p extension. Not for general use: call the sprintf.h functions.
#include <norix/hexdump.h>
#include <norix/types.h>
#include <norix/compiler.h>

// Flag bits of printf_spec::flags.
#define SIGN 1     // signed conversion
#define LEFT 2     // left-justify
#define PLUS 4     // '+' before non-negative signed numbers
#define SPACE 8    // ' ' before non-negative signed numbers
#define ZEROPAD 16 // pad with zeros
#define SMALL 32   // lower-case hex letters; OR-ed into each digit
#define SPECIAL 64 // "0x" / "0" prefix

enum format_type : u8 {
    FORMAT_TYPE_NONE,
    FORMAT_TYPE_WIDTH,
    FORMAT_TYPE_PRECISION,
    FORMAT_TYPE_CHAR,
    FORMAT_TYPE_STR,
    FORMAT_TYPE_PTR,
    FORMAT_TYPE_PERCENT_CHAR,
    FORMAT_TYPE_INVALID,
    FORMAT_TYPE_LONG_LONG,
    FORMAT_TYPE_ULONG,
    FORMAT_TYPE_LONG,
    FORMAT_TYPE_UBYTE,
    FORMAT_TYPE_BYTE,
    FORMAT_TYPE_USHORT,
    FORMAT_TYPE_SHORT,
    FORMAT_TYPE_UINT,
    FORMAT_TYPE_INT,
    FORMAT_TYPE_SIZE_T,
    FORMAT_TYPE_PTRDIFF,
};

// One decoded conversion, passed by value.
struct printf_spec {
    unsigned int type : 8;
    signed int field_width : 24;
    unsigned int flags : 8;
    unsigned int base : 8;
    signed int precision : 16;
} __packed;
static_assert(sizeof(struct printf_spec) == 8, "printf_spec must stay two words");

#define FIELD_WIDTH_MAX ((1 << 23) - 1)
#define PRECISION_MAX ((1 << 15) - 1)

extern const struct printf_spec default_str_spec;
extern const struct printf_spec default_flag_spec;
extern const struct printf_spec default_dec_spec;
extern const struct printf_spec default_dec02_spec;
extern const struct printf_spec default_dec04_spec;

// Two hexadecimal digits of byte at p; returns the position after them.
static inline char *put_hex_byte(char *p, u8 byte, bool upper = false)
{
    return upper ? hex_byte_pack_upper(p, byte) : hex_byte_pack(p, byte);
}

int format_decode(const char *fmt, struct printf_spec *fspec);
void set_field_width(struct printf_spec *fspec, int width);
void set_precision(struct printf_spec *fspec, int prec);
int skip_atoi(const char **s);

// Each writes only below end and returns the new position, which may lie
// beyond end: the caller counts the full length.
char *number(char *buf, char *end, unsigned long long num, struct printf_spec fspec);
char *string(char *buf, char *end, const char *s, struct printf_spec fspec);
char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec fspec);
char *error_string(char *buf, char *end, const char *s, struct printf_spec fspec);
char *widen_string(char *buf, int n, char *end, struct printf_spec fspec);
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
// The error text for a pointer that must not be dereferenced, or NULL.
const char *check_pointer_msg(const void *ptr);
// 0 when ptr may be dereferenced; else prints "(null)" or "(efault)" at *buf
// and returns -EFAULT.
int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec fspec);

// Decimal digits of n in reverse order; returns the end of the digits.
char *put_dec(char *buf, unsigned long long n);

// The %p dispatcher (lib/vsprintf_ptr.cpp); fmt points just after the 'p'.
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec fspec);

// Network address extensions (lib/vsprintf_net.cpp).
char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec fspec, const char *fmt);
char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec fspec, const char *fmt);

// Kernel object extensions (lib/vsprintf_obj.cpp): %pOF and %pG; fmt points
// at the 'O' or 'G'.
struct device_node;
struct flag_name;
struct resource;
char *resource_string(char *buf, char *end, struct resource *res, struct printf_spec fspec, const char *fmt);
char *device_node_string(char *buf, char *end, struct device_node *dn, struct printf_spec fspec, const char *fmt);
// %pfw; fmt points at the 'f'.
struct fwnode_handle;
char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode, struct printf_spec fspec, const char *fmt);
char *flags_string(char *buf, char *end, void *flags_ptr, struct printf_spec fspec, const char *fmt);
struct dentry;
struct file;
char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec fspec, const char *fmt);
char *file_dentry_name(char *buf, char *end, const struct file *f, struct printf_spec fspec, const char *fmt);
// %pg: a block device by name (the disk's, then its partition number).
struct block_device;
char *bdev_name(char *buf, char *end, struct block_device *bdev, struct printf_spec fspec, const char *fmt);
// The names of the set masks of a flag-name table, '|' between them, then
// any bits left over in hexadecimal.
char *format_flags(char *buf, char *end, unsigned long flags, const struct flag_name *names);
