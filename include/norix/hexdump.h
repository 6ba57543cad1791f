#pragma once
// Bytes to hexadecimal text and back, and the classic hex dump
// (lib/hexdump.cpp).
#include <norix/types.h>
#include <norix/compiler.h>

extern const char hex_asc[];
extern const char hex_asc_upper[];
#define hex_asc_lo(x) hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x) hex_asc[((x) & 0xf0) >> 4]
#define hex_asc_upper_lo(x) hex_asc_upper[((x) & 0x0f)]
#define hex_asc_upper_hi(x) hex_asc_upper[((x) & 0xf0) >> 4]

static inline char *hex_byte_pack(char *buf, u8 byte)
{
    *buf++ = hex_asc_hi(byte);
    *buf++ = hex_asc_lo(byte);
    return buf;
}

static inline char *hex_byte_pack_upper(char *buf, u8 byte)
{
    *buf++ = hex_asc_upper_hi(byte);
    *buf++ = hex_asc_upper_lo(byte);
    return buf;
}

// 0..15 for a hexadecimal digit, -1 otherwise; constant time.
int hex_to_bin(unsigned char ch);
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
char *bin2hex(char *dst, const void *src, size_t count);

enum {
    DUMP_PREFIX_NONE,
    DUMP_PREFIX_ADDRESS,
    DUMP_PREFIX_OFFSET,
};

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
                       size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
                    const void *buf, size_t len, bool ascii);
