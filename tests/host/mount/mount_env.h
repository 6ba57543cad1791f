#pragma once
// What the mount tests set up once per binary, as at boot.
#include <norix/fs.h>
#include <norix/slab.h>

void mount_test_init();
