#pragma once
// What the .xz container code needs of the LZMA2 decoder.
#include <norix/decompress/xz.h>

struct xz_dec_lzma2;

struct xz_dec_lzma2 *xz_dec_lzma2_create(enum xz_mode mode, u32 dict_max);
// Starts a block: props is the LZMA2 filter's dictionary-size byte.
enum xz_ret xz_dec_lzma2_reset(struct xz_dec_lzma2 *s, u8 props);
// XZ_STREAM_END once the end-of-data chunk has been read and every byte of
// the block's output has been handed over.
enum xz_ret xz_dec_lzma2_run(struct xz_dec_lzma2 *s, struct xz_buf *b);
void xz_dec_lzma2_end(struct xz_dec_lzma2 *s);
