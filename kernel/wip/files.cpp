// Placeholders for calls the open-file code makes into work that has not
// landed yet.
#include <norix/file.h>

// mount: no detached tree is marked for dissolving at a file's release yet.
__attribute__((weak)) void dissolve_on_fput(struct vfsmount *mnt) {}
