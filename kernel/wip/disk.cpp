// Placeholders for calls the disk code makes into work that has not
// landed yet. Each is weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/genhd.h>

// The queue limits (block queues): until queues exist every disk has
// 512-byte logical blocks.
__weak unsigned int bdev_logical_block_size(struct block_device *bdev) { return 512; }
