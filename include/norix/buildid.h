#pragma once
// The GNU build-ID note of an ELF image.
#include <norix/types.h>

#define BUILD_ID_SIZE_MAX 20

[[nodiscard]] int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size);
