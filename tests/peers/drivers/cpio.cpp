// peer_cpio PATH < archive: every member find_cpio_data finds for PATH,
// walking on from each find, one line each: "NAME SIZE HEXDATA" (NAME is
// what follows PATH, "-" when empty).
#include <norix/earlycpio.h>
#include "io.h"
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: peer_cpio PATH < archive\n");
        return 2;
    }
    std::vector<unsigned char> in = peer_io::read_all();
    // An exact-size heap copy: a read past the archive's end shows.
    size_t len = in.size();
    char *buf = static_cast<char *>(malloc(len ? len : 1));
    memcpy(buf, in.data(), len);
    size_t at = 0;
    while (at < len) {
        long next = 0;
        cpio_data cd = find_cpio_data(argv[1], buf + at, len - at, &next);
        if (!cd.data)
            break;
        printf("%s %zu ", cd.name[0] ? cd.name : "-", cd.size);
        for (size_t i = 0; i < cd.size; i++)
            printf("%02x", static_cast<unsigned char *>(cd.data)[i]);
        printf("\n");
        if (next <= 0)
            break;
        at += next;
    }
    free(buf);
    return 0;
}
