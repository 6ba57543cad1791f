// peer_printf < requests: the kernel's formatter and scanner next to the C
// library's, one request a line, fields separated by tabs; each answer is
// one line "KERNEL<TAB>LIBC" (tabs and newlines never occur in the texts).
//   int FORMAT BITS SIGNED VALUE   one integer argument of 8, 16, 32 or 64
//                                  bits (8 and 16 are passed as int)
//   str FORMAT TEXT                one string argument
//   chr FORMAT CODE                one character argument
//   trunc FORMAT SIZE              a fixed argument list into SIZE bytes:
//                                  the result and every byte stored, in hex
//   scan INPUT FORMAT              sscanf with the arguments the format
//                                  asks for: the count, then each value
// Built with the kernel's names renamed (norix_snprintf and so on), so both
// live in one program.
#include <norix/sprintf.h>
#include "io.h"
#undef snprintf
#undef sscanf
#undef strchr
#undef strcmp
#undef strlen
#undef memset
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
            return out;
        at = tab + 1;
    }
}

template <typename F>
std::string both(F call)
{
    char k[256], c[256];
    call(k, c, sizeof(k));
    return std::string(k) + "\t" + c;
}

std::string integer(const std::string &f, int bits, bool is_signed, unsigned long long v)
{
    return both([&](char *k, char *c, size_t n) {
        if (bits < 64 && is_signed) {
            norix_snprintf(k, n, f.c_str(), (int)v);
            std::snprintf(c, n, f.c_str(), (int)v);
        } else if (bits < 64) {
            norix_snprintf(k, n, f.c_str(), (unsigned int)v);
            std::snprintf(c, n, f.c_str(), (unsigned int)v);
        } else {
            norix_snprintf(k, n, f.c_str(), v);
            std::snprintf(c, n, f.c_str(), v);
        }
    });
}

std::string truncated(const std::string &f, size_t size)
{
    char k[64], c[64];
    std::memset(k, 'Z', sizeof(k));
    std::memset(c, 'Z', sizeof(c));
    size = std::min(size, sizeof(k));
    int rk = norix_snprintf(k, size, f.c_str(), "ab", -42, 0xbeef, "xyz");
    int rc = std::snprintf(c, size, f.c_str(), "ab", -42, 0xbeef, "xyz");
    auto hex = [](int r, const char *b) {
        std::string s = std::to_string(r) + " ";
        char d[3];
        for (size_t i = 0; i < 64; i++) {
            std::snprintf(d, sizeof(d), "%02x", (unsigned char)b[i]);
            s += d;
        }
        return s;
    };
    return hex(rk, k) + "\t" + hex(rc, c);
}

// The arguments follow the conversions: %s and %c store text, %n a count,
// everything else an unsigned int.
std::string scan(const std::string &in, const std::string &f)
{
    std::string out[2];
    for (int lib = 0; lib < 2; lib++) {
        unsigned int v[2] = {0xdeadbeef, 0xdeadbeef};
        char s[2][16] = {};
        int n = -1, r;
        bool text = std::strchr(f.c_str(), 's');
        bool chars = f == "%c%c";
        bool count = std::strchr(f.c_str(), 'n');
        auto call = [&](auto fn) {
            if (chars)
                return fn(in.c_str(), f.c_str(), &s[0][0], &s[0][1]);
            if (text)
                return fn(in.c_str(), f.c_str(), s[0], &v[0]);
            if (count)
                return fn(in.c_str(), f.c_str(), &v[0], &n);
            return fn(in.c_str(), f.c_str(), &v[0], &v[1]);
        };
        r = lib ? call([](const char *a, const char *b, auto... p) { return std::sscanf(a, b, p...); })
                : call([](const char *a, const char *b, auto... p) { return norix_sscanf(a, b, p...); });
        char buf[128];
        std::snprintf(buf, sizeof(buf), "%d %x %x %d [%s]", r, v[0], v[1], n, s[0]);
        out[lib] = buf;
    }
    return out[0] + "\t" + out[1];
}

} // namespace

int main()
{
    char raw[4096];
    while (fgets(raw, sizeof(raw), stdin)) {
        std::string line(raw);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        std::vector<std::string> f = split(line);
        std::string answer;
        if (f[0] == "int" && f.size() == 5)
            answer = integer(f[1], atoi(f[2].c_str()), f[3] == "1", strtoull(f[4].c_str(), nullptr, 0));
        else if (f[0] == "str" && f.size() == 3)
            answer = both([&](char *k, char *c, size_t n) {
                norix_snprintf(k, n, f[1].c_str(), f[2].c_str());
                std::snprintf(c, n, f[1].c_str(), f[2].c_str());
            });
        else if (f[0] == "chr" && f.size() == 3)
            answer = both([&](char *k, char *c, size_t n) {
                int ch = atoi(f[2].c_str());
                norix_snprintf(k, n, f[1].c_str(), ch);
                std::snprintf(c, n, f[1].c_str(), ch);
            });
        else if (f[0] == "trunc" && f.size() == 3)
            answer = truncated(f[1], strtoul(f[2].c_str(), nullptr, 0));
        else if (f[0] == "scan" && f.size() == 3)
            answer = scan(f[1], f[2]);
        else {
            fprintf(stderr, "peer_printf: bad request: %s\n", line.c_str());
            return 2;
        }
        fputs(answer.c_str(), stdout);
        fputc('\n', stdout);
    }
    return 0;
}
