#pragma once
// What the mount tests set up once per binary, as at boot.
#include <norix/fs.h>
#include <norix/slab.h>

void mount_test_init();

struct path;
// Makes name resolve to path for the mount calls' lookups (NULL forgets it).
void mount_test_name(const char *name, const struct path *path);
