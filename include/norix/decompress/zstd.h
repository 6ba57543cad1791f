#pragma once
// zstd frame decoder: whole frames in one call, or a stream through the
// caller's buffers. Both work in a workspace the caller allocates, so the
// decoder itself allocates nothing.
//
// Results are sizes, or error codes folded into the top of the size_t range
// (test with zstd_is_error, read with zstd_get_error_code).
#include <norix/types.h>

enum zstd_error_code {
    ZSTD_error_no_error = 0,
    ZSTD_error_GENERIC = 1,
    ZSTD_error_prefix_unknown = 10,
    ZSTD_error_frameParameter_unsupported = 14,
    ZSTD_error_frameParameter_windowTooLarge = 16,
    ZSTD_error_corruption_detected = 20,
    ZSTD_error_checksum_wrong = 22,
    ZSTD_error_dictionary_wrong = 32,
    ZSTD_error_memory_allocation = 64,
    ZSTD_error_workSpace_tooSmall = 66,
    ZSTD_error_dstSize_tooSmall = 70,
    ZSTD_error_srcSize_wrong = 72,
};

enum zstd_frame_type { ZSTD_frame, ZSTD_skippable_frame };

struct zstd_frame_header {
    u64 frame_content_size; // ZSTD_CONTENTSIZE_UNKNOWN when not stated
    u64 window_size;
    u32 block_size_max;
    enum zstd_frame_type frame_type;
    u32 header_size;
    u32 dict_id;
    bool checksum_flag;
};

#define ZSTD_CONTENTSIZE_UNKNOWN (~0ull)

struct zstd_in_buffer {
    const void *src;
    size_t size;
    size_t pos;
};

struct zstd_out_buffer {
    void *dst;
    size_t size;
    size_t pos;
};

struct zstd_dctx;
struct zstd_dstream;

bool zstd_is_error(size_t code);
enum zstd_error_code zstd_get_error_code(size_t code);

// 0 with *header filled; a positive count of bytes needed when src is too
// short; or an error.
size_t zstd_get_frame_header(struct zstd_frame_header *header, const void *src, size_t src_size);
// The size of the first frame (regular or skippable) in src, or an error.
size_t zstd_find_frame_compressed_size(const void *src, size_t src_size);

size_t zstd_dctx_workspace_bound(void);
struct zstd_dctx *zstd_init_dctx(void *workspace, size_t workspace_size);
// Every frame in src, skippable ones skipped; the bytes written or an error.
size_t zstd_decompress_dctx(struct zstd_dctx *dctx, void *dst, size_t dst_capacity, const void *src,
                            size_t src_size);

size_t zstd_dstream_workspace_bound(size_t max_window_size);
struct zstd_dstream *zstd_init_dstream(size_t max_window_size, void *workspace, size_t workspace_size);
// 0 once a frame has ended and all its output was handed over; otherwise a
// positive hint that more is to come; or an error.
size_t zstd_decompress_stream(struct zstd_dstream *dstream, struct zstd_out_buffer *output,
                              struct zstd_in_buffer *input);
