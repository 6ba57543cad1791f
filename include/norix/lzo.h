#pragma once
// LZO1X-1 block codec and its LZO-RLE variant (a zero-run instruction and a
// two-byte stream header). Whole buffers in one call, no state kept between
// calls, no locks: callable from atomic context.
#include <norix/types.h>

// The compressor's dictionary: 8192 16-bit positions.
#define LZO1X_1_MEM_COMPRESS (8192 * sizeof(unsigned short))
#define LZO1X_MEM_COMPRESS LZO1X_1_MEM_COMPRESS

// Output room that always suffices for in_len bytes of incompressible input.
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3 + 2)

// Compress in_len bytes; *out_len receives the compressed size. The output
// is not bounds-checked: it must hold lzo1x_worst_compress(in_len) bytes.
int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len,
                     void *wrkmem);
int lzorle1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len,
                        void *wrkmem);
int lzogeneric1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
                            size_t *dst_len, void *wrkmem, unsigned char bitstream_version);

// Decode either format. *dst_len holds the output capacity on entry and the
// bytes produced on return, on failure too.
int lzo1x_decompress_safe(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len);

#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)
#define LZO_E_NOT_YET_IMPLEMENTED (-9)
#define LZO_E_INVALID_ARGUMENT (-10)
