#pragma once
// A neighbour entry: the link-layer address of a next hop on a device.
// Only what the link layers read of it so far.
#include <norix/types.h>

struct net_device;

struct neighbour {
    struct net_device *dev;
    unsigned char ha[32];
};
