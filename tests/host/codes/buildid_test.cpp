// Build-ID notes: hand-built note data for the walk's rules, and the note
// section of a program linked by the host toolchain against its readelf.
#include <gtest/gtest.h>
#include <norix/buildid.h>
#include <norix/errno.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void put32(std::vector<u8> &v, u32 x)
{
    for (int i = 0; i < 4; i++)
        v.push_back((u8)(x >> (8 * i)));
}

void note(std::vector<u8> &v, u32 type, const std::string &name, u32 namesz, const std::vector<u8> &desc)
{
    put32(v, namesz);
    put32(v, (u32)desc.size());
    put32(v, type);
    std::string n = name;
    n.resize((namesz + 3) & ~3u, '\0');
    v.insert(v.end(), n.begin(), n.end());
    v.insert(v.end(), desc.begin(), desc.end());
    while (v.size() % 4)
        v.push_back(0);
}

std::vector<u8> seq(size_t n, u8 start)
{
    std::vector<u8> d(n);
    for (size_t i = 0; i < n; i++)
        d[i] = (u8)(start + i);
    return d;
}

int parse(const std::vector<u8> &v, u8 out[20])
{
    // An exact-size heap copy so that ASan sees any read past the end.
    u8 *copy = (u8 *)malloc(v.size() ? v.size() : 1);
    if (!v.empty())
        memcpy(copy, v.data(), v.size());
    int r = build_id_parse_buf(copy, out, (u32)v.size());
    free(copy);
    return r;
}

TEST(BuildId, NoteWalk)
{
    u8 id[20];
    std::vector<u8> v;
    // Another type first, then an over-long ID, then the real one.
    note(v, 1, "GNU", 4, seq(16, 0x40));
    note(v, 3, "GNU", 4, seq(21, 0x80));
    note(v, 3, "GNU", 4, seq(8, 0x10));
    memset(id, 0xee, sizeof(id));
    ASSERT_EQ(parse(v, id), 0);
    std::vector<u8> want = seq(8, 0x10);
    want.resize(20, 0); // zero-padded
    EXPECT_EQ(std::vector<u8>(id, id + 20), want);

    // Wrong owner name, zero-length ID, nothing at all.
    std::vector<u8> w;
    note(w, 3, "GNX", 4, seq(20, 1));
    note(w, 3, "GNU", 4, {});
    EXPECT_EQ(parse(w, id), -EINVAL);
    EXPECT_EQ(parse({}, id), -EINVAL);

    // A name size that wraps the offset stops the walk.
    std::vector<u8> x;
    put32(x, 0xfffffff4u); // name size
    put32(x, 0);
    put32(x, 1);
    note(x, 3, "GNU", 4, seq(20, 1));
    EXPECT_EQ(parse(x, id), -EINVAL);
}

TEST(BuildId, DescriptorPastTheEndIsNotRead)
{
    u8 id[20];
    std::vector<u8> v;
    note(v, 3, "GNU", 4, seq(20, 1));
    for (size_t cut = 0; cut < v.size(); cut++) {
        std::vector<u8> t(v.begin(), v.begin() + cut);
        EXPECT_EQ(parse(t, id), -EINVAL) << cut;
    }
    EXPECT_EQ(parse(v, id), 0);
}

TEST(BuildId, HostLinkedProgram)
{
    char tmpl[] = "/tmp/bidXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    std::string cmd = "cd " + d +
                      " && echo 'int main(void){return 0;}' | clang-19 -x c - -o prog -Wl,--build-id=sha1"
                      " && llvm-objcopy-19 -O binary --only-section=.note.gnu.build-id prog note.bin"
                      " && llvm-readelf-19 -n prog | sed -n 's/.*Build ID: *//p' > id.txt";
    ASSERT_EQ(system(cmd.c_str()), 0);
    FILE *f = fopen((d + "/note.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<u8> v(4096);
    v.resize(fread(v.data(), 1, v.size(), f));
    fclose(f);
    f = fopen((d + "/id.txt").c_str(), "r");
    char hex[64] = {};
    ASSERT_NE(fgets(hex, sizeof(hex), f), nullptr);
    fclose(f);
    (void)!system(("rm -rf " + d).c_str());

    u8 id[20];
    ASSERT_EQ(parse(v, id), 0);
    char got[41];
    for (int i = 0; i < 20; i++)
        snprintf(got + 2 * i, 3, "%02x", id[i]);
    EXPECT_EQ(std::string(got), std::string(hex, 40));
}

} // namespace
