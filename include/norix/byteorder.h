#pragma once
// Conversions between the CPU's byte order (little-endian on this system)
// and the fixed orders of devices and formats.
#include <norix/types.h>

static inline constexpr u16 cpu_to_le16(u16 v) { return v; }
static inline constexpr u32 cpu_to_le32(u32 v) { return v; }
static inline constexpr u64 cpu_to_le64(u64 v) { return v; }
static inline constexpr u16 le16_to_cpu(u16 v) { return v; }
static inline constexpr u32 le32_to_cpu(u32 v) { return v; }
static inline constexpr u64 le64_to_cpu(u64 v) { return v; }
static inline constexpr u16 cpu_to_be16(u16 v) { return __builtin_bswap16(v); }
static inline constexpr u32 cpu_to_be32(u32 v) { return __builtin_bswap32(v); }
static inline constexpr u64 cpu_to_be64(u64 v) { return __builtin_bswap64(v); }
static inline constexpr u16 be16_to_cpu(u16 v) { return __builtin_bswap16(v); }
static inline constexpr u32 be32_to_cpu(u32 v) { return __builtin_bswap32(v); }
static inline constexpr u64 be64_to_cpu(u64 v) { return __builtin_bswap64(v); }
