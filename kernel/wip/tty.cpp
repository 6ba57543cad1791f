// Placeholders for calls the terminal and character-device code makes into
// work that has not landed yet. Each is weak: the real definition replaces
// it.
#include <norix/compiler.h>
#include <norix/kobj_map.h>
#include <norix/kmod.h>
#include <norix/slab.h>
#include <norix/mutex.h>
#include <norix/kdev_t.h>
#include <norix/errno.h>

struct seq_file;



#include <norix/fs.h>
#include <norix/mm.h>
#include <norix/memdev.h>


// Shared anonymous memory (tmpfs): shared mappings of /dev/zero need it.
__weak int shmem_zero_setup(struct vm_area_struct *vma) { return -ENOMEM; }

// The page protection of a /dev/mem mapping (ARM architecture support).
__weak pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size, pgprot_t vma_prot)
{
    return vma_prot;
}


// Asynchronous notification (file control): no file is in signal-driven
// mode yet.
struct fasync_struct;
__weak int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp) { return 0; }
__weak void kill_fasync(struct fasync_struct **fp, int sig, int band) {}

// File owners for signal-driven I/O (file control).
#include <norix/pid.h>
#include "../../drivers/tty/tty.h"
__weak void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force) {}

// The "dev/tty" sysctl directory (sysctl registry): the defaults stand.
__weak void tty_sysctl_init(void) {}



// Exclusive memory regions (resource trees): nothing is claimed
// exclusively yet.
__weak bool iomem_is_exclusive(u64 addr) { return false; }
