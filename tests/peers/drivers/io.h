#pragma once
// Whole-stream input and output for the peer drivers.
#include <cstdio>
#include <vector>

namespace peer_io {

inline std::vector<unsigned char> read_all(FILE *f = stdin)
{
    std::vector<unsigned char> out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    return out;
}

inline void write_all(const void *data, size_t len)
{
    if (len)
        fwrite(data, 1, len, stdout);
    fflush(stdout);
}

} // namespace peer_io
