// The build's identity: the initial UTS names and the boot banner, fixed
// when the image is built.
#include <norix/utsname.h>
#include <norix/proc_ns.h>
#include <compile.h>

struct uts_namespace init_uts_ns = {
    .name = {
        .sysname = "Norix",
        .nodename = "(none)",
        .release = UTS_RELEASE,
        .version = UTS_VERSION,
        .machine = "arm",
        .domainname = "(none)",
    },
    .user_ns = &init_user_ns,
    .ns = { .ops = &utsns_operations, .inum = PROC_UTS_INIT_INO, .count = REFCOUNT_INIT(2) },
};

const char norix_banner[] = "Norix version " UTS_RELEASE " (" NORIX_COMPILE_BY "@" NORIX_COMPILE_HOST ") ("
                            NORIX_COMPILER ") " UTS_VERSION "\n";
