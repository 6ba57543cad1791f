// Directory name hashes against the host's debugfs "dx_hash" for every
// version, seeded and unseeded, over names that exercise the packing
// (lengths around 16 and 32 bytes, bytes of 0x80 and more).
#include "../../../fs/ext4/dir.h"
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

void __ext4_warning(struct super_block *sb, const char *function, unsigned int line, const char *fmt, ...) {}

namespace {

std::string image()
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/norix-hash-img-XXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        path = tmpl;
        std::string cmd = "mkfs.ext4 -q -F " + path + " 1M >/dev/null 2>&1";
        EXPECT_EQ(system(cmd.c_str()), 0);
        atexit([] { unlink(path.c_str()); });
    }
    return path;
}

// debugfs's answer as (hash, minor).
std::pair<u32, u32> host_hash(int version, const std::string &seed, const std::string &name)
{
    std::string cmd = "debugfs -R 'dx_hash -h " + std::to_string(version) + " -s " + seed + " " + name + "' " +
                      image() + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    char line[512] = {};
    unsigned hash = 0, minor = 0;
    while (fgets(line, sizeof(line), p)) {
        const char *is = strstr(line, " is 0x");
        if (is)
            sscanf(is, " is 0x%x (minor 0x%x)", &hash, &minor);
    }
    pclose(p);
    return {hash, minor};
}

alignas(struct inode) unsigned char dir_mem[sizeof(struct inode)];
struct inode &dir = *reinterpret_cast<struct inode *>(dir_mem);

struct dx_hash_info ours(int version, u32 *seed, const std::string &name)
{
    struct dx_hash_info h = {};
    h.hash_version = version;
    h.seed = seed;
    EXPECT_EQ(ext4fs_dirhash(&dir, name.data(), name.size(), &h), 0);
    return h;
}

TEST(Ext4DirHash, MatchesDebugfs)
{
    const std::string names[] = {
        "a", "hello", "entry-number-1", "entry-number-299", std::string(16, 'x'), std::string(17, 'y'),
        std::string(32, 'z'), std::string(33, 'w'), "h\xc3\xa9llo", "\xff\xfe\x80\x81-name",
        std::string(255, 'q'), std::string(100, '\xe9'),
    };
    struct {
        const char *text;
        u32 words[4];
    } seeds[] = {
        {"00000000-0000-0000-0000-000000000000", {0, 0, 0, 0}},
        // The seed's bytes are the superblock's, read as little-endian words.
        {"01020304-0506-0708-090a-0b0c0d0e0f10", {0x04030201, 0x08070605, 0x0c0b0a09, 0x100f0e0d}},
    };
    for (auto &s : seeds)
        for (int v = 0; v <= 5; v++)
            for (auto &n : names) {
                auto want = host_hash(v, s.text, n);
                auto got = ours(v, s.words, n);
                EXPECT_EQ(got.hash, want.first) << "version " << v << " seed " << s.text << " name " << n;
                EXPECT_EQ(got.minor_hash, want.second) << "version " << v << " seed " << s.text << " name " << n;
                EXPECT_EQ(got.hash & 1, 0u);
                EXPECT_NE(got.hash, 0xfffffffeu);
            }
}

TEST(Ext4DirHash, EdgeCases)
{
    u32 zero[4] = {};
    // The empty name: no transform runs.
    EXPECT_EQ(ours(0, nullptr, "").hash, 0x2547fc5au);
    auto h = ours(1, zero, "");
    EXPECT_EQ(h.hash, 0xefcdab88u);
    EXPECT_EQ(h.minor_hash, 0x98badcfeu);
    // Plain ASCII hashes alike signed and unsigned; high bytes do not.
    EXPECT_EQ(ours(1, zero, "plain").hash, ours(4, zero, "plain").hash);
    EXPECT_NE(ours(1, zero, "\xe9t\xe9").hash, ours(4, zero, "\xe9t\xe9").hash);

    struct dx_hash_info bad = {};
    bad.hash_version = 7;
    bad.hash = bad.minor_hash = 1;
    EXPECT_EQ(ext4fs_dirhash(&dir, "x", 1, &bad), -EINVAL);
    EXPECT_EQ(bad.hash, 0u);
    bad.hash_version = DX_HASH_SIPHASH;
    EXPECT_LT(ext4fs_dirhash(&dir, "x", 1, &bad), 0);
}

} // namespace
