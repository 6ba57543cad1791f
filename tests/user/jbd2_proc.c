/*
 * The crypto API and the journal as user space sees them through Debian's
 * static busybox: the built-in hashes in /proc/crypto and the journal
 * statistics directory under /proc/fs.
 */
#include "check.h"
#include "exec.h"

int main(void)
{
    CHECK(1, run_sh("mkdir -p /proc && mount -t proc proc /proc") == 0);
    /* One write per line: the console launcher logs each write. */
    CHECK(2, run_sh("grep -A9 '^name         : crc32c$' /proc/crypto | while read -r l; do echo \"crypto: $l\"; done") == 0);
    CHECK(3, run_sh("for a in md5 sha1 sha224 sha256; do grep -A1 \"^name         : $a\\$\" /proc/crypto | "
                    "tail -1 | while read -r l; do echo \"crypto: $l\"; done; done") == 0);
    CHECK(4, run_sh("test -d /proc/fs/jbd2 && echo 'jbd2 stats directory present'") == 0);
    return 0;
}
