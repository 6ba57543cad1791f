// Placeholders for what ext4 calls in work that has not landed yet. Each is
// weak: the real definition replaces it.
#include <norix/compiler.h>
#include <norix/errno.h>
#include <norix/fs.h>
#include "../../fs/ext4/ext4.h"

