// Early lookup of a regular file by path prefix in a newc cpio archive.
#include <norix/earlycpio.h>
#include <norix/kernel.h>
#include <norix/string.h>

enum cpio_fields {
    C_MAGIC,
    C_INO,
    C_MODE,
    C_UID,
    C_GID,
    C_NLINK,
    C_MTIME,
    C_FILESIZE,
    C_MAJ,
    C_MIN,
    C_RMAJ,
    C_RMIN,
    C_NAMESIZE,
    C_CHKSUM,
    C_NFIELDS
};

struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
    const size_t cpio_header_len = 8 * C_NFIELDS - 2;
    struct cpio_data cd = { nullptr, 0, "" };
    const char *p, *dptr, *nptr;
    unsigned int ch[C_NFIELDS], *chp, v;
    unsigned char c, x;
    size_t mypathsize = strlen(path);
    const uintptr_t end = (uintptr_t)data + len;

    p = static_cast<const char *>(data);

    while (len > cpio_header_len) {
        if (!*p) {
            // Archives are padded to 4 bytes, also between concatenated ones.
            p += 4;
            len = len > 4 ? len - 4 : 0;
            continue;
        }

        int j = 6; // the magic has 6 digits, every other field 8
        chp = ch;
        for (int i = C_NFIELDS; i; i--) {
            v = 0;
            while (j--) {
                v <<= 4;
                c = *p++;
                x = c - '0';
                if (x < 10) {
                    v += x;
                    continue;
                }
                x = (c | 0x20) - 'a';
                if (x < 6) {
                    v += x + 10;
                    continue;
                }
                return cd; // not a hex digit
            }
            *chp++ = v;
            j = 8;
        }

        if ((ch[C_MAGIC] - 0x070701) > 1)
            return cd; // neither "070701" nor "070702"

        len -= cpio_header_len;

        // Sizes come from the archive: check in address space that neither
        // step wrapped and the next member lies within the buffer.
        uintptr_t here = (uintptr_t)p;
        uintptr_t d = ALIGN(here + ch[C_NAMESIZE], 4);
        uintptr_t n = ALIGN(d + ch[C_FILESIZE], 4);
        if (d < here || n < d || n > end)
            return cd;
        dptr = (const char *)d;
        nptr = (const char *)n;

        if ((ch[C_MODE] & 0170000) == 0100000 && ch[C_NAMESIZE] >= mypathsize &&
            !memcmp(p, path, mypathsize)) {
            if (nextoff)
                *nextoff = (long)(nptr - static_cast<const char *>(data));
            // The name is bounded by its stored size, not by a NUL that a
            // damaged archive may lack.
            size_t rest = ch[C_NAMESIZE] - mypathsize;
            if (rest >= MAX_CPIO_FILE_NAME)
                pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n", (int)strnlen(p, ch[C_NAMESIZE]), p,
                        MAX_CPIO_FILE_NAME);
            size_t i;
            for (i = 0; i < rest && i < MAX_CPIO_FILE_NAME - 1 && p[mypathsize + i]; i++)
                cd.name[i] = p[mypathsize + i];
            cd.name[i] = '\0';
            cd.data = (void *)dptr;
            cd.size = ch[C_FILESIZE];
            return cd;
        }
        len -= (nptr - p);
        p = nptr;
    }
    return cd;
}
