// Placeholders for what the disks area of this wave provides.
#include <norix/blkdev.h>
#include <norix/genhd.h>
#include <norix/init.h>
