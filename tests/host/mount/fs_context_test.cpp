// File-system contexts: the flag words and "source", table-driven parsing
// with its checkers, monolithic option text, the legacy option buffer and
// the message log.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/fs_context.h>
#include <norix/fs_parser.h>
#include <norix/slab.h>
#include <norix/string.h>
#include "mount_env.h"
#include <string>
#include <vector>

namespace {

struct seen_param {
    std::string key;
    std::string value;
    bool flag;
};
std::vector<seen_param> seen;

// A type whose parser records what reaches it and takes every key but
// "source" and "bogus", which fall through to the default handling.
int recording_parse(struct fs_context *fc, struct fs_parameter *param)
{
    seen.push_back({ param->key, param->type == fs_value_is_string ? param->string : "",
                     param->type == fs_value_is_flag });
    if (!strcmp(param->key, "source") || !strcmp(param->key, "bogus"))
        return -ENOPARAM;
    return 0;
}
const struct fs_context_operations recording_ops = { .parse_param = recording_parse };
struct file_system_type recording_type = {
    .name = "recfs",
    .init_fs_context = [](struct fs_context *fc) {
        fc->ops = &recording_ops;
        return 0;
    },
    .fs_supers = LIST_HEAD_INIT(recording_type.fs_supers),
};

// A type with only the old mount entry: served by the legacy context.
struct file_system_type legacy_type = {
    .name = "oldfs",
    .fs_supers = LIST_HEAD_INIT(legacy_type.fs_supers),
};

struct fc_log *attach_log(struct fs_context *fc)
{
    struct fc_log *log = (struct fc_log *)kzalloc(sizeof(struct fc_log), GFP_KERNEL);
    refcount_set(&log->usage, 1);
    fc->log.log = log;
    return log;
}

struct FsContextTest : ::testing::Test {
    struct fs_context *fc = nullptr;
    void SetUp() override
    {
        seen.clear();
        host_take_log();
        fc = fs_context_for_mount(&recording_type, 0);
        ASSERT_FALSE(IS_ERR(fc));
    }
    void TearDown() override { put_fs_context(fc); }
    int param(const char *key, const char *value = nullptr)
    {
        return vfs_parse_fs_string(fc, key, value, value ? strlen(value) : 0);
    }
};

TEST_F(FsContextTest, FlagWordsNeverReachTheType)
{
    EXPECT_EQ(param("ro"), 0);
    EXPECT_EQ(fc->sb_flags, SB_RDONLY);
    EXPECT_EQ(fc->sb_flags_mask, SB_RDONLY);
    EXPECT_EQ(param("rw", "ignored"), 0);
    EXPECT_EQ(fc->sb_flags, 0u);
    EXPECT_EQ(fc->sb_flags_mask, SB_RDONLY);
    EXPECT_EQ(param("sync"), 0);
    EXPECT_EQ(param("lazytime"), 0);
    EXPECT_EQ(param("nomand"), 0);
    EXPECT_EQ(fc->sb_flags, SB_SYNCHRONOUS | SB_LAZYTIME);
    EXPECT_EQ(fc->sb_flags_mask, SB_RDONLY | SB_SYNCHRONOUS | SB_LAZYTIME | SB_MANDLOCK);
    EXPECT_TRUE(seen.empty());
}

TEST_F(FsContextTest, SourceFallsThroughOnceAndUnknownKeysFail)
{
    struct fc_log *log = attach_log(fc);
    EXPECT_EQ(param("source", "/dev/x"), 0);
    EXPECT_STREQ(fc->source, "/dev/x");
    EXPECT_EQ(param("source", "/dev/y"), -EINVAL);
    EXPECT_EQ(param("source"), -EINVAL);
    EXPECT_EQ(param("bogus", "1"), -EINVAL);
    ASSERT_EQ(log->head, 3);
    EXPECT_STREQ(log->buffer[0], "e Multiple sources\n");
    EXPECT_STREQ(log->buffer[1], "e Non-string source\n");
    EXPECT_STREQ(log->buffer[2], "e recfs: Unknown parameter 'bogus'\n");
    EXPECT_EQ(seen.size(), 4u); // the type saw each before the defaults
}

TEST_F(FsContextTest, MonolithicTextSkipsEmptyAndLeadingEquals)
{
    char text[] = "a,,=b,c=d";
    // The first failure ends the text.
    char bad[] = "bogus,after";
    EXPECT_EQ(generic_parse_monolithic(fc, bad), -EINVAL);
    EXPECT_EQ(seen.size(), 1u);
    seen.clear();
    EXPECT_EQ(generic_parse_monolithic(fc, text), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].key, "a");
    EXPECT_TRUE(seen[0].flag);
    EXPECT_EQ(seen[1].key, "c");
    EXPECT_EQ(seen[1].value, "d");
    EXPECT_EQ(generic_parse_monolithic(fc, nullptr), 0);
}

TEST_F(FsContextTest, LogKeepsTheNewestEight)
{
    struct fc_log *log = attach_log(fc);
    for (int i = 1; i <= 9; i++)
        infof(fc, "message %d", i);
    EXPECT_EQ((u8)(log->head - log->tail), 8);
    EXPECT_STREQ(log->buffer[log->tail & 7], "i message 2\n");
    EXPECT_STREQ(log->buffer[(log->head - 1) & 7], "i message 9\n");

    // An allocation failure while logging leaves the constant message.
    host_fail_all_allocs(true);
    errorf(fc, "lost");
    host_fail_all_allocs(false);
    EXPECT_STREQ(log->buffer[(log->head - 1) & 7], "OOM: Can't store error string");
    EXPECT_FALSE(log->need_free & (1 << ((log->head - 1) & 7)));
}

TEST_F(FsContextTest, WithoutALogMessagesGoToTheKernelLog)
{
    logfc(nullptr, "pfx", 'i', "hello %d", 7);
    std::string out = host_take_log();
    EXPECT_NE(out.find("pfx: hello 7"), std::string::npos);
}

enum { Opt_acl, Opt_mode, Opt_flag, Opt_fd, Opt_bool, Opt_kind };
const struct constant_table kinds[] = { { "alpha", 1 }, { "beta", 2 }, {} };
const struct fs_parameter_spec table[] = {
    fsparam_flag_no("acl", Opt_acl),
    fsparam_u32oct("mode", Opt_mode),
    fsparam_flag("flag", Opt_flag),
    fsparam_fd("fd", Opt_fd),
    fsparam_bool("bool", Opt_bool),
    fsparam_enum("kind", Opt_kind, kinds),
    fsparam_flag("no", Opt_flag),
    {},
};

struct parse_case {
    const char *key;
    const char *value; // null: a flag
    int opt;           // or the error
    u64 result;
    bool negated;
};

TEST(FsParse, TableRowsAndCheckers)
{
    const parse_case cases[] = {
        { "acl", nullptr, Opt_acl, 1, false },
        { "noacl", nullptr, Opt_acl, 0, true },
        { "no", nullptr, Opt_flag, 1, false },          // just the two letters: an ordinary key
        { "noflag", nullptr, -ENOPARAM, 0, false },     // not negatable
        { "flag", "x", -EINVAL, 0, false },             // a value for a flag row
        { "mode", "1777", Opt_mode, 01777, false },
        { "mode", "9", -EINVAL, 0, false },
        { "fd", "0x10", Opt_fd, 16, false },
        { "fd", "2147483648", -EINVAL, 0, false },
        { "fd", "", -EINVAL, 0, false },
        { "bool", "yes", Opt_bool, 1, false },
        { "bool", "0", Opt_bool, 0, false },
        { "bool", "on", -EINVAL, 0, false },
        { "kind", "beta", Opt_kind, 2, false },
        { "kind", "gamma", -EINVAL, 0, false },
        { "unknown", "1", -ENOPARAM, 0, false },
    };
    for (const auto &c : cases) {
        struct p_log log = { "tbl", nullptr };
        struct fs_parameter param = {};
        param.key = c.key;
        param.type = c.value ? fs_value_is_string : fs_value_is_flag;
        param.string = c.value ? (char *)c.value : nullptr;
        param.size = c.value ? strlen(c.value) : 0;
        struct fs_parse_result result = {};
        int opt = __fs_parse(&log, table, &param, &result);
        EXPECT_EQ(opt, c.opt) << c.key << "=" << (c.value ? c.value : "(flag)");
        if (opt >= 0) {
            u64 got = (c.opt == Opt_acl || c.opt == Opt_flag || c.opt == Opt_bool) ? result.boolean : result.uint_64;
            EXPECT_EQ(got, c.result) << c.key;
            EXPECT_EQ(result.negated, c.negated) << c.key;
        }
    }
    std::string out = host_take_log();
    EXPECT_NE(out.find("tbl: Unexpected value for 'flag'"), std::string::npos);
    EXPECT_NE(out.find("tbl: Bad value for 'fd'"), std::string::npos);
}

TEST(LegacyContext, BufferLimitsCommasAndMixing)
{
    struct fs_context *fc = fs_context_for_mount(&legacy_type, 0);
    ASSERT_FALSE(IS_ERR(fc));
    host_take_log();
    EXPECT_EQ(vfs_parse_fs_string(fc, "a", "b,c", 3), -EINVAL);
    EXPECT_NE(host_take_log().find("VFS: Legacy: Option 'a' contained comma"), std::string::npos);

    EXPECT_EQ(vfs_parse_fs_string(fc, "size", "10m", 3), 0);
    EXPECT_EQ(vfs_parse_fs_string(fc, "noatime", nullptr, 0), 0);
    // Used 16 + "k=" + value + 2 may not pass 4096: 4077 bytes of value
    // are one too many.
    std::string big(4077, 'v');
    EXPECT_EQ(vfs_parse_fs_string(fc, "k", big.c_str(), big.size()), -EINVAL);
    EXPECT_NE(host_take_log().find("VFS: Legacy: Cumulative options too large"), std::string::npos);
    big.pop_back();
    EXPECT_EQ(vfs_parse_fs_string(fc, "k", big.c_str(), big.size()), 0);

    char mono[] = "x=y";
    EXPECT_EQ(parse_monolithic_mount_data(fc, mono), -EINVAL);
    EXPECT_NE(host_take_log().find("fs_context: VFS: Can't mix monolithic and individual options"),
              std::string::npos);
    put_fs_context(fc);
}

TEST(LegacyContext, DuplicateSharesTheLogAndCopiesOptions)
{
    struct fs_context *fc = fs_context_for_mount(&legacy_type, 0);
    struct fc_log *log = attach_log(fc);
    EXPECT_EQ(vfs_parse_fs_string(fc, "opt", "1", 1), 0);
    struct fs_context *dup = vfs_dup_fs_context(fc);
    ASSERT_FALSE(IS_ERR(dup));
    EXPECT_EQ(dup->log.log, log);
    EXPECT_EQ(refcount_read(&log->usage), 2u);
    put_fs_context(fc);
    EXPECT_EQ(refcount_read(&log->usage), 1u);
    put_fs_context(dup);
}

TEST(FsContextAlloc, FailureLeavesNothingBehind)
{
    long live = host_live_allocs();
    for (long n = 0; n < 4; n++) {
        host_fail_alloc_after(n);
        struct fs_context *fc = fs_context_for_mount(&legacy_type, 0);
        host_fail_alloc_after(-1);
        if (!IS_ERR(fc))
            put_fs_context(fc);
        else
            EXPECT_EQ(PTR_ERR(fc), -ENOMEM);
        EXPECT_EQ(host_live_allocs(), live);
    }
}

} // namespace
