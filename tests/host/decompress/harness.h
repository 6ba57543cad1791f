#pragma once
// Drives a decompress_fn in each of its modes and records what it reports.
#include <norix/decompress/generic.h>
#include <host/layer.h>
#include "peer_tools.h"

namespace harness {

using peer::Bytes;

struct Outcome {
    int rc;
    Bytes out;
    long pos;
    std::vector<std::string> errors;
    size_t max_flush;
    size_t flushes;
};

// Whether the front end reported exactly this message.
inline bool has_error(const Outcome &r, const std::string &msg)
{
    return std::find(r.errors.begin(), r.errors.end(), msg) != r.errors.end();
}

inline const Bytes *g_in;
inline size_t g_in_pos;
inline Bytes g_out;
inline std::vector<std::string> g_errors;
inline size_t g_max_flush, g_flushes;
inline long g_refuse_flush_after = -1; // bytes accepted before flush goes short

inline long fill(void *buf, unsigned long size)
{
    size_t n = std::min<size_t>(size, g_in->size() - g_in_pos);
    memcpy(buf, g_in->data() + g_in_pos, n);
    g_in_pos += n;
    return n;
}

inline long flush(void *buf, unsigned long size)
{
    g_flushes++;
    g_max_flush = std::max<size_t>(g_max_flush, size);
    if (g_refuse_flush_after >= 0 && g_out.size() + size > (size_t)g_refuse_flush_after)
        return size / 2;
    auto *p = static_cast<unsigned char *>(buf);
    g_out.insert(g_out.end(), p, p + size);
    return size;
}

inline void error(const char *msg) { g_errors.emplace_back(msg); }

enum class Mode { mem, mem_flush, fill_mem, stream };

// out_room: size of the output buffer in the modes that write to memory.
inline Outcome run(decompress_fn fn, const Bytes &in, Mode mode, size_t out_room = 0)
{
    Bytes input = in; // the front ends take a writable buffer
    if (input.empty())
        input.reserve(1);
    g_in = &in;
    g_in_pos = 0;
    g_out.clear();
    g_errors.clear();
    g_max_flush = g_flushes = 0;
    Outcome r{};
    r.pos = -12345;
    bool to_mem = mode == Mode::mem || mode == Mode::fill_mem;
    bool from_mem = mode == Mode::mem || mode == Mode::mem_flush;
    std::vector<unsigned char> outbuf(to_mem ? std::max<size_t>(out_room, 1) : 0);
    r.rc = fn(from_mem ? input.data() : nullptr, from_mem ? (long)in.size() : 0,
              from_mem ? nullptr : fill, to_mem ? nullptr : flush, to_mem ? outbuf.data() : nullptr, &r.pos,
              error);
    if (to_mem)
        // Whatever the front end wrote; the test compares the prefix.
        r.out.assign(outbuf.begin(), outbuf.begin() + out_room);
    else
        r.out = g_out;
    r.errors = g_errors;
    r.max_flush = g_max_flush;
    r.flushes = g_flushes;
    g_refuse_flush_after = -1;
    return r;
}

inline bool starts_with(const Bytes &all, const Bytes &prefix)
{
    return all.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), all.begin());
}

} // namespace harness
