// access(2) over the model tree: the mode and flag checks, writes refused
// on a read-only mount except to devices, FIFOs and sockets, and the test
// run with the real ids unless AT_EACCESS asks for the effective ones.
#include "names_fixture.h"
#include <norix/fs.h>
#include <norix/string.h>

namespace {

// The override credentials live here: prepare_creds hands out a copy of
// the caller's, override_creds and revert_creds swap the task's pointer.
struct cred override_slot;
int overrides;

struct AccessTest : NamesTest {
    void SetUp() override
    {
        NamesTest::SetUp();
        overrides = 0;
        file(root(), "f");
        fs->add(root(), "dev", S_IFCHR | 0666);
        fs->add(root(), "secret", S_IFREG | 0600);
    }
    // A name in user memory.
    const char *uname(const char *s)
    {
        strcpy((char *)ubuf + 2048, s);
        return (const char *)(UADDR + 2048);
    }
    long access(const char *name, int mode, int flags = 0) { return do_faccessat(AT_FDCWD, uname(name), mode, flags); }
};

TEST_F(AccessTest, ModeAndFlagsAreCheckedFirst)
{
    EXPECT_EQ(access("/none", 8), -EINVAL);
    EXPECT_EQ(access("/none", 0, 0x1), -EINVAL);
    EXPECT_EQ(access("/none", 0), -ENOENT);
    EXPECT_EQ(access("/f", 0), 0);
    EXPECT_EQ(access("/f", 1), -EACCES); // no execute bit for anyone
}

TEST_F(AccessTest, ReadOnlyMountsRefuseWritesToFilesOnly)
{
    fs->mnt.mnt.mnt_flags |= MNT_READONLY;
    EXPECT_EQ(access("/f", 2), -EROFS);
    EXPECT_EQ(access("/f", 4), 0);
    EXPECT_EQ(access("/dev", 2), 0);
    fs->mnt.mnt.mnt_flags &= ~MNT_READONLY;
    EXPECT_EQ(access("/f", 2), 0);
}

TEST_F(AccessTest, TheRealUserIsAskedUnlessEaccess)
{
    // A set-user-ID program: real user 1000, effective and file-system root.
    cred.uid = KUIDT_INIT(1000);
    cred.gid = KGIDT_INIT(1000);
    walk_caps = 0;
    EXPECT_EQ(access("/secret", 4), -EACCES);
    EXPECT_EQ(overrides, 1);
    EXPECT_EQ(current_cred(), &cred); // put back
    EXPECT_EQ(access("/secret", 4, AT_EACCESS), 0);
    EXPECT_EQ(overrides, 1);
    // Ids that already agree need no override.
    cred.uid = cred.fsuid;
    cred.gid = cred.fsgid;
    EXPECT_EQ(access("/secret", 4), 0);
    EXPECT_EQ(overrides, 1);
}

} // namespace

struct cred *prepare_creds(void)
{
    override_slot = *current_cred();
    refcount_set(&override_slot.usage, 1);
    return &override_slot;
}
const struct cred *override_creds(const struct cred *new_cred)
{
    const struct cred *old = current->cred;
    current->cred = new_cred;
    overrides++;
    return old;
}
void revert_creds(const struct cred *old) { current->cred = old; }
