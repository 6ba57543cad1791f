#pragma once
// Instruction layout shared by the LZO1X compressor and decompressor.
#include <norix/types.h>
#include <norix/string.h>

namespace lzo {

constexpr unsigned COPY4_STEP = 4;
constexpr unsigned M1_MAX_OFFSET = 0x0400;
constexpr unsigned M2_MAX_OFFSET = 0x0800;
constexpr unsigned M3_MAX_OFFSET = 0x4000;
constexpr unsigned M4_MAX_OFFSET_V0 = 0xbfff;
constexpr unsigned M4_MAX_OFFSET_V1 = 0xbffe;
constexpr unsigned M2_MAX_LEN = 8;
constexpr unsigned M3_MAX_LEN = 33;
constexpr unsigned M4_MAX_LEN = 9;
constexpr unsigned M1_MARKER = 0;
constexpr unsigned M3_MARKER = 32;
constexpr unsigned M4_MARKER = 16;

constexpr unsigned MIN_ZERO_RUN_LENGTH = 4;
constexpr unsigned MAX_ZERO_RUN_LENGTH = 2047 + MIN_ZERO_RUN_LENGTH;

// A length extension is a run of zero bytes, each worth 255; the limit keeps
// the sum from wrapping a 32-bit size.
constexpr size_t MAX_255_COUNT = 0xffffffffu / 255 - 2;

constexpr unsigned D_BITS = 13;
constexpr unsigned D_SIZE = 1u << D_BITS;
constexpr unsigned D_MASK = D_SIZE - 1;

static inline u32 load_le32(const u8 *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24);
}

static inline unsigned load_le16(const u8 *p) { return p[0] | (p[1] << 8); }

} // namespace lzo
