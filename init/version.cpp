// The build's identity: the initial UTS names and the boot banner, fixed
// when the image is built.
#include <norix/utsname.h>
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
};

const char norix_banner[] = "Norix version " UTS_RELEASE " (" NORIX_COMPILE_BY "@" NORIX_COMPILE_HOST ") ("
                            NORIX_COMPILER ") " UTS_VERSION "\n";
