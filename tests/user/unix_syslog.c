/*
 * Busybox's syslogd and logger over a Unix datagram socket (/dev/log):
 * the message logger sends reaches the log file syslogd writes. Also the
 * family's sysctl and the packet socket listing in /proc.
 */
#include "check.h"
#include "exec.h"

int main(void)
{
    CHECK(1, run_sh("mkdir -p /dev /tmp && mount -t devtmpfs devtmpfs /dev") == 0);
    CHECK(2, run_sh("syslogd -n -O /tmp/log & i=0; while [ ! -S /dev/log ] && [ $i -lt 50 ]; do "
                    "sleep 0.1; i=$((i+1)); done; logger hello; i=0; "
                    "while ! grep -q hello /tmp/log && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; "
                    "kill $!; grep hello /tmp/log") == 0);
    /* The datagram queue limit and the packet socket listing. */
    CHECK(3, run_sh("mkdir -p /proc && mount -t proc proc /proc && "
                    "echo \"max_dgram_qlen: $(cat /proc/sys/net/unix/max_dgram_qlen)\"") == 0);
    CHECK(4, run_sh("head -n 1 /proc/net/packet") == 0);
    sys_write(1, "unix_syslog: all checks passed\n", 31);
    return 0;
}
