#pragma once
// Test data and the standard compression tools, run at test time into a
// scratch directory under the test's working directory.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <unistd.h>
#include <gtest/gtest.h>

namespace peer {

using Bytes = std::vector<unsigned char>;

inline const std::string &scratch_dir()
{
    static std::string dir = [] {
        char tmpl[] = "peer-XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d ? d : ".");
    }();
    return dir;
}

inline void write_file(const std::string &path, const Bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!data.empty())
        fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

inline Bytes read_file(const std::string &path)
{
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

// Runs `cmd < input > output` and returns the output; an empty optional-ish
// result with *ok false when the tool fails.
inline Bytes run_tool(const std::string &cmd, const Bytes &input, bool *ok = nullptr)
{
    static int seq;
    std::string base = scratch_dir() + "/t" + std::to_string(getpid()) + "-" + std::to_string(seq++);
    write_file(base + ".in", input);
    std::string full = cmd + " < " + base + ".in > " + base + ".out 2>/dev/null";
    int rc = std::system(full.c_str());
    Bytes out = read_file(base + ".out");
    unlink((base + ".in").c_str());
    unlink((base + ".out").c_str());
    if (ok)
        *ok = rc == 0;
    else
        EXPECT_EQ(rc, 0) << full;
    return out;
}

// Deterministic data that compresses the way real files do: text-like runs,
// repeats at many distances, zero runs and incompressible stretches.
inline Bytes make_data(size_t n, unsigned seed)
{
    Bytes out;
    out.reserve(n);
    unsigned x = seed * 2654435761u + 12345;
    auto rnd = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    static const char *words[] = {"kernel ", "block ", "initramfs ", "the ", "of ", "cpio ", "archive\n",
                                  "decompress ", "0123456789 ", "zero "};
    while (out.size() < n) {
        unsigned kind = rnd() % 8;
        size_t len = 1 + rnd() % 300;
        if (kind < 4) {
            const char *w = words[rnd() % 10];
            for (const char *c = w; *c && out.size() < n; c++)
                out.push_back(*c);
        } else if (kind == 4) {
            for (size_t i = 0; i < len && out.size() < n; i++)
                out.push_back(0);
        } else if (kind == 5 && out.size() > 10) {
            size_t dist = 1 + rnd() % out.size();
            size_t from = out.size() - dist;
            for (size_t i = 0; i < len && out.size() < n; i++)
                out.push_back(out[from + i]);
        } else {
            for (size_t i = 0; i < len / 4 + 1 && out.size() < n; i++)
                out.push_back(rnd() & 0xff);
        }
    }
    return out;
}

} // namespace peer
