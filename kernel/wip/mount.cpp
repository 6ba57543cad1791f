// Placeholders for calls the mount code makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/fs.h>

// Write-back of a whole file system (the block I/O and write-back layer):
// nothing is written back anywhere yet.
__weak int sync_filesystem(struct super_block *sb) { return 0; }
