// find_cpio_data over newc archives written by the host's cpio at test time.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/earlycpio.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class EarlyCpio : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/cpioXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::string cmd = "cd " + dir +
                          " && mkdir -p kernel/x86/microcode empty && printf 'first' > kernel/x86/microcode/A.bin"
                          " && printf 'second file' > kernel/x86/microcode/B.bin"
                          " && printf 'top' > top.txt"
                          " && printf 'long' > kernel/a_name_well_past_eighteen_chars"
                          " && ln -s top.txt link";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }

    // The listed paths in that order, as a newc archive.
    std::string archive(const std::string &paths)
    {
        std::string cmd = "cd " + dir + " && printf '" + paths + "' | cpio -o -H newc --quiet";
        FILE *f = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            out.append(buf, n);
        pclose(f);
        return out;
    }
};

std::string contents(const cpio_data &cd) { return std::string((const char *)cd.data, cd.size); }

TEST_F(EarlyCpio, PaddingUpperCaseAndLongNames)
{
    std::string a = archive("kernel/a_name_well_past_eighteen_chars\\ntop.txt\\n");
    // Leading zero words (padding between concatenated archives) are skipped,
    // and upper-case hex digits are accepted.
    std::string buf = std::string(8, '\0') + a;
    for (size_t i = 8; i < 8 + 110; i++)
        buf[i] = (char)toupper((unsigned char)buf[i]);
    cpio_data cd = find_cpio_data("top", buf.data(), buf.size(), nullptr);
    EXPECT_EQ(contents(cd), "top");
    EXPECT_STREQ(cd.name, ".txt");

    host_take_log();
    cd = find_cpio_data("kernel/", buf.data(), buf.size(), nullptr);
    EXPECT_EQ(contents(cd), "long");
    EXPECT_STREQ(cd.name, "a_name_well_past_");
    EXPECT_NE(host_take_log().find("File kernel/a_name_well_past_eighteen_chars exceeding MAX_CPIO_FILE_NAME [18]"),
              std::string::npos);
}

TEST_F(EarlyCpio, MalformedArchives)
{
    std::string a = archive("kernel\\nkernel/x86\\nkernel/x86/microcode\\nkernel/x86/microcode/B.bin\\n");
    size_t full = a.size();
    // Every truncation: the data of the member must lie within len, and no
    // byte past len is read (ASan guards the heap copy's end).
    for (size_t cut = 0; cut < full; cut++) {
        char *copy = (char *)malloc(cut ? cut : 1);
        memcpy(copy, a.data(), cut);
        cpio_data cd = find_cpio_data("kernel/x86/microcode/B", copy, cut, nullptr);
        if (cd.data) {
            EXPECT_LE((char *)cd.data + cd.size, copy + cut) << cut;
        }
        free(copy);
    }
    // A bad magic and a non-hex digit end the search.
    std::string bad = a;
    bad[5] = '3'; // 070703
    EXPECT_EQ(find_cpio_data("kernel/x86/microcode/B", bad.data(), bad.size(), nullptr).data, nullptr);
    bad = a;
    bad[20] = 'g';
    EXPECT_EQ(find_cpio_data("kernel/x86/microcode/B", bad.data(), bad.size(), nullptr).data, nullptr);
    // A file size that would wrap the address space.
    bad = a;
    memcpy(&bad[6 + 8 * 6], "FFFFFFFF", 8);
    EXPECT_EQ(find_cpio_data("kernel/x86/microcode/B", bad.data(), bad.size(), nullptr).data, nullptr);
}

} // namespace
