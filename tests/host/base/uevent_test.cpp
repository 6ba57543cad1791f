// Uevent environments: the 64-key and 2048-byte limits, the variables an
// event carries, MODALIAS dropped from "unbind", and synthetic events
// written to a "uevent" file.
#include "base_env.h"
#include <norix/kobject.h>

namespace {

std::string last_env;

int record_env(const struct kobject *kobj, struct kobj_uevent_env *env)
{
    int ret = add_uevent_var(env, "MODALIAS=test:thing");
    last_env.clear();
    for (int i = 0; i < env->envp_idx; i++)
        last_env += std::string(env->envp[i]) + "\n";
    return ret;
}

int filter_none(const struct kobject *) { return 1; }
const struct kset_uevent_ops record_ops = { .filter = filter_none, .uevent = record_env };

class UeventTest : public BaseTest {};

TEST_F(UeventTest, Limits)
{
    auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
    for (int i = 0; i < UEVENT_NUM_ENVP; i++)
        ASSERT_EQ(add_uevent_var(env, "K%d=v", i), 0);
    EXPECT_EQ(add_uevent_var(env, "ONE=more"), -ENOMEM);
    EXPECT_NE(base_log().find("add_uevent_var: too many keys"), std::string::npos);

    memset(env, 0, sizeof(*env));
    // A variable whose text alone fills the buffer leaves no room for its
    // terminator.
    std::string big(UEVENT_BUFFER_SIZE, 'v');
    EXPECT_EQ(add_uevent_var(env, "%s", big.c_str()), -ENOMEM);
    EXPECT_EQ(env->envp_idx, 0);
    EXPECT_EQ(env->buflen, 0);
    EXPECT_NE(base_log().find("add_uevent_var: buffer size too small"), std::string::npos);
    big.resize(UEVENT_BUFFER_SIZE - 1);
    EXPECT_EQ(add_uevent_var(env, "%s", big.c_str()), 0);
    EXPECT_EQ(env->buflen, UEVENT_BUFFER_SIZE);
    kfree(env);
}

TEST_F(UeventTest, VariablesAndUnbind)
{
    struct kset *set = kset_create_and_add("evset", &record_ops, nullptr);
    auto *obj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
    kobject_init(obj, &dynamic_kobj_ktype);
    obj->kset = set;
    ASSERT_EQ(kobject_add(obj, nullptr, "obj"), 0);
    u64 seq = uevent_seqnum;
    char extra[] = "EXTRA=1";
    char *envp[] = { extra, nullptr };
    EXPECT_EQ(kobject_uevent_env(obj, KOBJ_BIND, envp), 0);
    EXPECT_NE(last_env.find("ACTION=bind\nDEVPATH=/evset/obj\nSUBSYSTEM=evset\nEXTRA=1\nMODALIAS=test:thing\n"),
              std::string::npos);
    EXPECT_EQ(uevent_seqnum, seq + 1);

    // The hook saw MODALIAS, but an unbind event never carries it.
    EXPECT_EQ(kobject_uevent(obj, KOBJ_UNBIND), 0);
    EXPECT_NE(last_env.find("MODALIAS="), std::string::npos);

    // A suppressed object sends nothing and uses no sequence number.
    obj->uevent_suppress = 1;
    seq = uevent_seqnum;
    EXPECT_EQ(kobject_uevent(obj, KOBJ_CHANGE), 0);
    EXPECT_EQ(uevent_seqnum, seq);
    obj->uevent_suppress = 0;

    struct {
        const char *text;
        int result;
        const char *var;
    } cases[] = {
        { "add", 0, "SYNTH_UUID=0\n" },
        { "add\n", 0, "SYNTH_UUID=0\n" },
        { "change 12345678-1234-1234-1234-123456789abc A=1 B=2", 0, "SYNTH_ARG_A=1\nSYNTH_ARG_B=2\n" },
        { "change 12345678-1234-1234-1234-123456789abc A=1=2", -EINVAL, nullptr },
        { "change 12345678-1234-1234-1234-123456789abc A-B=1", -EINVAL, nullptr },
        { "change 12345678-1234-1234-1234-123456789abc  A=1", -EINVAL, nullptr },
        { "explode", -EINVAL, nullptr },
        { "", -EINVAL, nullptr },
    };
    for (auto &c : cases) {
        last_env.clear();
        EXPECT_EQ(kobject_synth_uevent(obj, c.text, strlen(c.text)), c.result) << c.text;
        if (c.var)
            EXPECT_NE(last_env.find(c.var), std::string::npos) << c.text;
    }
    std::string log = base_log();
    EXPECT_NE(log.find("synth uevent: /evset/obj: unknown uevent action string"), std::string::npos);
    EXPECT_NE(log.find("synth uevent: /evset/obj: incorrect uevent action arguments"), std::string::npos);
    kobject_put(obj);
    kset_unregister(set);
}

} // namespace
