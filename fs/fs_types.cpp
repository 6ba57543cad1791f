// Conversions between mode types, on-disk file-type codes and the types of
// directory records. A mode's type shifted right by 12 is its DT_* value.
#include <norix/fs_types.h>
#include <norix/fs.h>

#define S_DT(mode) (((mode) & S_IFMT) >> 12)

static const unsigned char fs_dtype_by_ftype[FT_MAX] = {
    [FT_UNKNOWN] = DT_UNKNOWN, [FT_REG_FILE] = DT_REG, [FT_DIR] = DT_DIR,   [FT_CHRDEV] = DT_CHR,
    [FT_BLKDEV] = DT_BLK,      [FT_FIFO] = DT_FIFO,    [FT_SOCK] = DT_SOCK, [FT_SYMLINK] = DT_LNK,
};

static const unsigned char fs_ftype_by_dtype[16] = {
    [DT_REG] = FT_REG_FILE, [DT_DIR] = FT_DIR,   [DT_LNK] = FT_SYMLINK, [DT_CHR] = FT_CHRDEV,
    [DT_BLK] = FT_BLKDEV,   [DT_FIFO] = FT_FIFO, [DT_SOCK] = FT_SOCK,
};

unsigned char fs_ftype_to_dtype(unsigned int filetype)
{
    if (filetype >= FT_MAX)
        return DT_UNKNOWN;
    return fs_dtype_by_ftype[filetype];
}

unsigned char fs_umode_to_ftype(umode_t mode) { return fs_ftype_by_dtype[S_DT(mode)]; }
