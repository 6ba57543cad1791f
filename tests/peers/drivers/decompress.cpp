// peer_decompress MODE [SIZE] < compressed > data
// Picks the decompressor by the input's magic (the name goes to stderr as
// "method NAME") and runs it in one calling mode: mem (input and output in
// memory, SIZE bytes of output room), mem_flush (input in memory, output
// through flush), fill_mem (input through fill, SIZE bytes of output
// room) or stream (fill and flush). Exit status 0 when the decompressor
// reports success; its error messages go to stderr.
#include <norix/decompress/generic.h>
#include <host/layer.h>
#include "io.h"
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::vector<unsigned char> input, output;
size_t input_pos;

long fill(void *buf, unsigned long size)
{
    size_t n = std::min<size_t>(size, input.size() - input_pos);
    memcpy(buf, input.data() + input_pos, n);
    input_pos += n;
    return n;
}

long flush(void *buf, unsigned long size)
{
    auto *p = static_cast<unsigned char *>(buf);
    output.insert(output.end(), p, p + size);
    return size;
}

void error(const char *msg) { fprintf(stderr, "error %s\n", msg); }

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: peer_decompress mem|mem_flush|fill_mem|stream [SIZE]\n");
        return 2;
    }
    std::string mode = argv[1];
    size_t room = argc > 2 ? strtoul(argv[2], nullptr, 0) : 0;
    input = peer_io::read_all();
    std::vector<unsigned char> in = input; // the front ends take a writable buffer
    in.reserve(1);

    const char *name = nullptr;
    decompress_fn fn = decompress_method(in.data(), in.size(), &name);
    fprintf(stderr, "method %s\n", name ? name : "none");
    if (!fn)
        return 1;

    bool to_mem = mode == "mem" || mode == "fill_mem";
    bool from_mem = mode == "mem" || mode == "mem_flush";
    std::vector<unsigned char> outbuf(to_mem ? std::max<size_t>(room, 1) : 0);
    long pos = 0;
    int rc = fn(from_mem ? in.data() : nullptr, from_mem ? (long)in.size() : 0, from_mem ? nullptr : fill,
                to_mem ? nullptr : flush, to_mem ? outbuf.data() : nullptr, &pos, error);
    if (to_mem)
        peer_io::write_all(outbuf.data(), room);
    else
        peer_io::write_all(output.data(), output.size());
    fprintf(stderr, "pos %ld\n", pos);
    return rc == 0 ? 0 : 1;
}
