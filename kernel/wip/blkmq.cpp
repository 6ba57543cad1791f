// Placeholders for what other areas of this wave provide.
#include <norix/blk-mq.h>
#include <norix/elevator.h>
