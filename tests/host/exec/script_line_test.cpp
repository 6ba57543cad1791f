#include <norix/binfmts.h>
#include <norix/errno.h>
#include <cstring>
#include <string>

namespace {

// The header buffer as the loader sees it: the file's first 256 bytes,
// zero padded.
struct Parsed {
    int err;
    std::string name, arg;
    bool has_arg;
};

Parsed parse(const std::string &file)
{
    char buf[BINPRM_BUF_SIZE] = {};
    memcpy(buf, file.data(), std::min(file.size(), sizeof(buf)));
    struct script_line line;
    Parsed p{ script_parse_line(buf, &line), "", "", false };
    if (p.err)
        return p;
    script_terminate_line(&line);
    p.name = line.name;
    p.has_arg = line.arg != nullptr;
    if (line.arg)
        p.arg = line.arg;
    return p;
}

struct Case {
    const char *what;
    std::string file;
    int err;
    const char *name, *arg; // arg nullptr: none
};

} // namespace

TEST(ScriptLine, Table)
{
    std::string longarg = "#!/bin/sh " + std::string(300, 'x') + "\n";
    std::string longpath = "#!/" + std::string(300, 'p') + "\n";
    const Case cases[] = {
        { "plain", "#!/bin/sh\necho hi\n", 0, "/bin/sh", nullptr },
        { "blanks around, inner blank kept", "#! /usr/bin/env  python3 -u \n", 0, "/usr/bin/env", "python3 -u" },
        { "tab separators", "#!\t/bin/awk\t-f\n", 0, "/bin/awk", "-f" },
        { "no newline, short file", "#!/bin/sh", 0, "/bin/sh", nullptr },
        { "only blanks", "#!   \t \n", -ENOEXEC, nullptr, nullptr },
        { "directly a newline", "#!\n", -ENOEXEC, nullptr, nullptr },
        { "no marker", "#/bin/sh\n", -ENOEXEC, nullptr, nullptr },
        { "ELF", "\177ELF", -ENOEXEC, nullptr, nullptr },
        // Without a newline in the buffer: the argument stops before the
        // buffer's last byte; a path reaching the end is refused.
        { "long argument cut", longarg, 0, "/bin/sh", nullptr },
        { "path truncated", longpath, -ENOEXEC, nullptr, nullptr },
        { "blanks to the end", "#!" + std::string(300, ' '), -ENOEXEC, nullptr, nullptr },
    };
    for (const auto &c : cases) {
        Parsed p = parse(c.file);
        EXPECT_EQ(p.err, c.err) << c.what;
        if (p.err || c.err)
            continue;
        EXPECT_EQ(p.name, c.name) << c.what;
        if (std::string(c.what) == "long argument cut") {
            ASSERT_TRUE(p.has_arg);
            EXPECT_EQ(p.arg, std::string(BINPRM_BUF_SIZE - 1 - 10, 'x')) << "ends before the last byte";
            continue;
        }
        EXPECT_EQ(p.has_arg, c.arg != nullptr) << c.what;
        if (c.arg)
            EXPECT_EQ(p.arg, c.arg) << c.what;
    }
}
