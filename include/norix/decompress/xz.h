#pragma once
// .xz stream decoder (LZMA2 filter), driven by the caller's buffers.
//
// XZ_SINGLE: one xz_dec_run call with the whole input and room for the whole
//   output; the output buffer doubles as the dictionary.
// XZ_DYNALLOC: any number of calls with whatever input and output room the
//   caller has; the dictionary is allocated per block, up to dict_max bytes.
#include <norix/types.h>

enum xz_mode { XZ_SINGLE, XZ_DYNALLOC };

enum xz_ret {
    XZ_OK,            // progress made, call again
    XZ_STREAM_END,    // the stream and its footer are done
    XZ_MEM_ERROR,     // the dictionary could not be allocated
    XZ_MEMLIMIT_ERROR, // the dictionary would exceed dict_max
    XZ_FORMAT_ERROR,  // not an .xz stream (magic bytes)
    XZ_OPTIONS_ERROR, // a valid but unsupported header field or filter
    XZ_DATA_ERROR,    // corrupt data, including a failed integrity check
    XZ_BUF_ERROR,     // no progress possible (truncated input or full output)
};

struct xz_buf {
    const u8 *in;
    size_t in_pos;
    size_t in_size;
    u8 *out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

[[nodiscard]] struct xz_dec *xz_dec_init(enum xz_mode mode, u32 dict_max);
[[nodiscard]] enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);
void xz_dec_end(struct xz_dec *s);
