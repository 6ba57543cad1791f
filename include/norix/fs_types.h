#pragma once
// File-type codes of on-disk directory entries (FT_*) and their
// conversions to directory-record types (DT_*) and from mode types.
#include <norix/types.h>

#define FT_UNKNOWN 0
#define FT_REG_FILE 1
#define FT_DIR 2
#define FT_CHRDEV 3
#define FT_BLKDEV 4
#define FT_FIFO 5
#define FT_SOCK 6
#define FT_SYMLINK 7
#define FT_MAX 8

unsigned char fs_ftype_to_dtype(unsigned int filetype);
unsigned char fs_umode_to_ftype(umode_t mode);
