// parse_args: word routing to a parameter table and to the handler of
// unclaimed words, levels, errors and the "--" cut.
#include <norix/moduleparam.h>
#include <norix/irqflags.h>
#include <norix/kernel.h>
#include <norix/string.h>
#include <norix/taint.h>
#include <host/layer.h>

#include <vector>

// The taints the parser adds.
static std::vector<unsigned> taints;
void add_taint(unsigned flag, int lockdep_ok) { taints.push_back(flag); }

namespace {

// The log without the level prefixes.
std::string take_log()
{
    std::string log = host_take_log(), out;
    for (size_t i = 0; i < log.size(); i++) {
        if (log[i] == '\001' && i + 1 < log.size())
            i++;
        else
            out += log[i];
    }
    return out;
}


int int_value;
std::string str_value;
bool flag_value;

int set_int(const char *val, const struct kernel_param *kp)
{
    char *end;
    long v = strtol(val, &end, 0);
    if (end == val || *end)
        return -EINVAL;
    if (v > 1000)
        return -ENOSPC;
    *static_cast<int *>(kp->arg) = (int)v;
    return 0;
}

int set_str(const char *val, const struct kernel_param *kp)
{
    *static_cast<std::string *>(kp->arg) = val;
    return 0;
}

int set_flag(const char *val, const struct kernel_param *kp)
{
    *static_cast<bool *>(kp->arg) = !val || !strcmp(val, "1");
    return 0;
}

int set_enables_irqs(const char *val, const struct kernel_param *kp)
{
    local_irq_enable();
    return 0;
}

const struct kernel_param_ops int_ops = {.set = set_int};
const struct kernel_param_ops str_ops = {.set = set_str};
const struct kernel_param_ops flag_ops = {.flags = KERNEL_PARAM_OPS_FL_NOARG, .set = set_flag};
const struct kernel_param_ops irq_ops = {.flags = KERNEL_PARAM_OPS_FL_NOARG, .set = set_enables_irqs};

int level6_value;

const struct kernel_param table[] = {
    {.name = "mod.count", .ops = &int_ops, .perm = 0644, .level = -1, .arg = &int_value},
    {.name = "core_name", .ops = &str_ops, .perm = 0644, .level = -1, .arg = &str_value},
    {.name = "flag", .ops = &flag_ops, .perm = 0644, .level = -1, .arg = &flag_value},
    {.name = "late_one", .ops = &int_ops, .perm = 0, .level = 6, .arg = &level6_value},
    {.name = "danger", .ops = &flag_ops, .perm = 0, .level = -1, .flags = KERNEL_PARAM_FL_UNSAFE, .arg = &flag_value},
    {.name = "irqy", .ops = &irq_ops, .perm = 0, .level = -1},
};

std::vector<std::pair<std::string, std::string>> unknown_seen;

int record_unknown(char *param, char *val, const char *doing, void *arg)
{
    unknown_seen.emplace_back(param, val ? val : "<null>");
    return arg ? *static_cast<int *>(arg) : 0;
}

struct ParseArgs : ::testing::Test {
    void SetUp() override
    {
        int_value = level6_value = 0;
        str_value.clear();
        flag_value = false;
        unknown_seen.clear();
        take_log();
    }
    char *parse(std::string &line, s16 min = -1, s16 max = -1, parse_unknown_fn unknown = record_unknown,
                void *arg = nullptr)
    {
        buf.assign(line.begin(), line.end());
        buf.push_back('\0');
        return parse_args("Testing", buf.data(), table, ARRAY_SIZE(table), min, max, arg, unknown);
    }
    std::vector<char> buf;
};

TEST(Parameq, DashEqualsUnderscore)
{
    EXPECT_TRUE(parameq("print-fatal-signals", "print_fatal_signals"));
    EXPECT_TRUE(parameq("a_b", "a-b"));
    EXPECT_FALSE(parameq("a.b", "a_b"));
    EXPECT_FALSE(parameq("a.b", "a-b"));
    EXPECT_FALSE(parameq("abc", "ab"));
    EXPECT_FALSE(parameq("ab", "abc"));
    EXPECT_TRUE(parameqn("root=/dev/x", "root=", 5));
    EXPECT_FALSE(parameqn("ro", "root=", 5));
}

TEST_F(ParseArgs, RoutesWordsToParametersAndHandler)
{
    std::string line = "  mod.count=12 core-name=\"two words\" flag other=1 bare";
    EXPECT_EQ(parse(line), nullptr);
    EXPECT_EQ(int_value, 12);
    EXPECT_EQ(str_value, "two words");
    EXPECT_TRUE(flag_value);
    EXPECT_EQ(unknown_seen, (decltype(unknown_seen){{"other", "1"}, {"bare", "<null>"}}));
}

TEST_F(ParseArgs, LevelsSkipOtherPasses)
{
    std::string line = "late_one=5 mod.count=3";
    EXPECT_EQ(parse(line, 6, 6), nullptr);
    EXPECT_EQ(level6_value, 5);
    EXPECT_EQ(int_value, 0);

    level6_value = 0;
    EXPECT_EQ(parse(line), nullptr);
    EXPECT_EQ(level6_value, 0);
    EXPECT_EQ(int_value, 3);
    EXPECT_TRUE(unknown_seen.empty());
}

TEST_F(ParseArgs, ErrorsAreReportedAndParsingGoesOn)
{
    std::string line = "mod.count mod.count=x mod.count=5000 nothere core_name=ok";
    char *ret = parse(line, -1, -1, nullptr);
    ASSERT_TRUE(IS_ERR(ret));
    EXPECT_EQ(PTR_ERR(ret), -ENOENT);
    EXPECT_EQ(str_value, "ok");
    EXPECT_EQ(int_value, 0);
    std::string log = take_log();
    EXPECT_NE(log.find("Testing: `' invalid for parameter `mod.count'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Testing: `x' invalid for parameter `mod.count'\n"), std::string::npos);
    EXPECT_NE(log.find("Testing: `5000' too large for parameter `mod.count'\n"), std::string::npos);
    EXPECT_NE(log.find("Testing: Unknown parameter `nothere'\n"), std::string::npos);
}

TEST_F(ParseArgs, HandlerErrorIsReturned)
{
    int err = -EINVAL;
    std::string line = "odd=1 core_name=after";
    char *ret = parse(line, -1, -1, record_unknown, &err);
    EXPECT_EQ(PTR_ERR(ret), -EINVAL);
    EXPECT_EQ(str_value, "after");
}

TEST_F(ParseArgs, DoubleDashReturnsTheRest)
{
    std::string line = "flag -- mod.count=1 x=y";
    char *ret = parse(line);
    ASSERT_NE(ret, nullptr);
    ASSERT_FALSE(IS_ERR(ret));
    EXPECT_STREQ(ret, "mod.count=1 x=y");
    EXPECT_EQ(int_value, 0);

    // A word that failed before the "--" wins over the rest.
    line = "mod.count=x -- a";
    ret = parse(line);
    EXPECT_EQ(PTR_ERR(ret), -EINVAL);

    // "--=x" has a value, so it is an ordinary word.
    line = "--=x";
    EXPECT_EQ(parse(line), nullptr);
    EXPECT_EQ(unknown_seen.back(), (std::pair<std::string, std::string>{"--", "x"}));

    line = "a --";
    ret = parse(line);
    ASSERT_NE(ret, nullptr);
    EXPECT_STREQ(ret, "");
}

TEST_F(ParseArgs, UnsafeParameterAndIrqWarning)
{
    std::string line = "danger";
    taints.clear();
    EXPECT_EQ(parse(line), nullptr);
    EXPECT_NE(take_log().find("Setting dangerous option danger - tainting kernel\n"), std::string::npos);
    EXPECT_EQ(taints, std::vector<unsigned>{ TAINT_USER });
    line = "flag";
    EXPECT_EQ(parse(line), nullptr);
    EXPECT_EQ(taints.size(), 1u);

    local_irq_disable();
    line = "irqy";
    EXPECT_EQ(parse(line), nullptr);
    local_irq_enable();
    EXPECT_NE(take_log().find("Testing: option 'irqy' enabled irq's!\n"), std::string::npos);
}

TEST_F(ParseArgs, EmptyAndBlankLines)
{
    std::string line = "";
    EXPECT_EQ(parse(line), nullptr);
    line = "   \t ";
    EXPECT_EQ(parse(line), nullptr);
    EXPECT_TRUE(unknown_seen.empty());
}

} // namespace
