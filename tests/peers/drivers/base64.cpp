// peer_base64 encode < data > text, peer_base64 decode < text > data.
// The text is one line without a newline; decode exits 1 on text the
// kernel refuses.
#include <norix/base64.h>
#include "io.h"
#include <string>

int main(int argc, char **argv)
{
    std::string op = argc > 1 ? argv[1] : "";
    std::vector<unsigned char> in = peer_io::read_all();
    if (op == "encode") {
        std::vector<char> out((in.size() + 2) / 3 * 4 + 1);
        int n = base64_encode(in.data(), (int)in.size(), out.data());
        peer_io::write_all(out.data(), n);
        return 0;
    }
    if (op == "decode") {
        std::vector<u8> out(in.size() / 4 * 3 + 3);
        int n = base64_decode((const char *)in.data(), (int)in.size(), out.data());
        if (n < 0)
            return 1;
        peer_io::write_all(out.data(), n);
        return 0;
    }
    fprintf(stderr, "usage: peer_base64 encode|decode\n");
    return 2;
}
