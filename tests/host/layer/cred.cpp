// The boot credentials for host tests that do not build the credential
// code: a shared counted record.
#include <norix/cred.h>
#include <norix/user_namespace.h>

__attribute__((weak)) struct cred init_cred = { .usage = REFCOUNT_INIT(4) };

// The initial user namespace, which the boot task's PID namespace names,
// for tests that do not build the namespace code.
__attribute__((weak)) struct user_namespace init_user_ns;

// Without the credential code every cred is the static boot record.
__attribute__((weak)) void __put_cred(struct cred *cred) {}

// The lowest address a task without CAP_SYS_RAWIO may map: the mapping
// code's tunable, for tests of the capability policy without it.
__attribute__((weak)) unsigned long dac_mmap_min_addr = 4096;

// Tests that do not build the capability code run with every capability,
// as the boot task does.
__attribute__((weak)) bool capable(int cap) { return true; }
__attribute__((weak)) int cap_mmap_addr(unsigned long addr) { return 0; }

