// Console selection by "console=" choices and platform defaults. The
// choices are global for the life of the system, so the cases build on
// each other in order.
#include "test_support.h"

#include <host/layer.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Sel {
    struct console con;
    std::string options = "(none)";
    int setup_calls = 0;
    int setup_result = 0;
    const char *match_name = nullptr;

    Sel(const char *name, short index, bool with_device = true)
    {
        std::memset(&con, 0, sizeof(con));
        std::strcpy(con.name, name);
        con.index = index;
        con.write = [](struct console *, const char *, unsigned int) {};
        con.setup = setup;
        if (with_device)
            con.device = device;
    }
    ~Sel()
    {
        if (console_is_registered(&con))
            unregister_console(&con);
    }
    static int setup(struct console *c, char *options)
    {
        auto *s = container_of(c, Sel, con);
        s->setup_calls++;
        s->options = options ? options : "(none)";
        return s->setup_result;
    }
    static struct tty_driver *device(struct console *c, int *index)
    {
        *index = c->index;
        return reinterpret_cast<struct tty_driver *>(c);
    }
    static int match(struct console *c, char *name, int idx, char *options)
    {
        auto *s = container_of(c, Sel, con);
        return s->match_name && std::strcmp(name, s->match_name) == 0 ? 0 : -1;
    }
};

struct console *head()
{
    return hlist_entry_safe(console_list.first, struct console, node);
}

TEST(ConsoleSelect, CommandLineChoices)
{
    ASSERT_EQ(test_run_setup("console=", "ttyS0,115200"), 1);
    ASSERT_EQ(test_run_setup("console=", "tty0"), 1);
    EXPECT_EQ(console_set_on_cmdline, 1);

    Sel vt("tty", -1);
    register_console(&vt.con);
    EXPECT_TRUE(vt.con.flags & CON_ENABLED);
    EXPECT_TRUE(vt.con.flags & CON_CONSDEV) << "the last choice is the preferred one";
    EXPECT_EQ(vt.con.index, 0);
    EXPECT_EQ(head(), &vt.con);

    Sel serial("ttyS", -1);
    register_console(&serial.con);
    EXPECT_TRUE(serial.con.flags & CON_ENABLED);
    EXPECT_FALSE(serial.con.flags & CON_CONSDEV);
    EXPECT_EQ(serial.options, "115200");
    EXPECT_EQ(head(), &vt.con) << "a non-preferred console goes behind the head";

    Sel unchosen("ttyAMA", -1);
    register_console(&unchosen.con);
    EXPECT_FALSE(console_is_registered(&unchosen.con));
    EXPECT_FALSE(unchosen.con.flags & CON_ENABLED);

    // The preferred console leaving hands CON_CONSDEV to the new head.
    EXPECT_EQ(unregister_console(&vt.con), 0);
    EXPECT_EQ(head(), &serial.con);
    EXPECT_TRUE(serial.con.flags & CON_CONSDEV);
}

TEST(ConsoleSelect, DigitAndNullForms)
{
    ASSERT_EQ(test_run_setup("console=", "1"), 1);
    Sel s1("ttyS", 1);
    register_console(&s1.con);
    EXPECT_TRUE(s1.con.flags & CON_CONSDEV) << "console=1 chose ttyS1";
    EXPECT_EQ(head(), &s1.con);

    Sel s2("ttyS", 2);
    register_console(&s2.con);
    EXPECT_FALSE(console_is_registered(&s2.con)) << "index 2 was never chosen";

    ASSERT_EQ(test_run_setup("console=", "null"), 1);
    Sel null_con("ttynull", -1);
    register_console(&null_con.con);
    EXPECT_TRUE(null_con.con.flags & CON_CONSDEV);
    EXPECT_EQ(null_con.con.index, 0);
}

TEST(ConsoleSelect, MatchSetupFailureAndPlatformDefaults)
{
    // A console whose own match accepts the choice.
    ASSERT_EQ(test_run_setup("console=", "uartx3,9600n8"), 1);
    Sel m("pl", 11);
    m.con.match = Sel::match;
    m.match_name = "uartx";
    register_console(&m.con);
    EXPECT_TRUE(m.con.flags & CON_ENABLED);
    EXPECT_EQ(m.setup_calls, 0) << "match does its own set-up";

    // A failing setup leaves nothing registered.
    ASSERT_EQ(test_run_setup("console=", "bad0"), 1);
    Sel bad("bad", -1);
    bad.setup_result = -EIO;
    register_console(&bad.con);
    EXPECT_FALSE(console_is_registered(&bad.con));
    EXPECT_FALSE(bad.con.flags & CON_ENABLED);

    // Platform defaults are consulted only after the user's choices.
    ASSERT_EQ(add_preferred_console("plat", 2, (char *)"plat-opts"), 0);
    Sel plat("plat", -1);
    register_console(&plat.con);
    EXPECT_TRUE(plat.con.flags & CON_ENABLED);
    EXPECT_EQ(plat.con.index, 2);
    EXPECT_EQ(plat.options, "plat-opts");

    // Eight entries at most: ttyS0, tty0, ttyS1, ttynull0, uartx3, bad0,
    // plat2 and one more; a ninth distinct choice is refused.
    EXPECT_EQ(add_preferred_console("eighth", 0, nullptr), 0);
    EXPECT_EQ(add_preferred_console("ninth", 0, nullptr), -E2BIG);
    EXPECT_EQ(add_preferred_console("ttyS", 1, nullptr), 0) << "an existing choice is re-preferred";
}

} // namespace
