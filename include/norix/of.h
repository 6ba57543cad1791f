#pragma once
// Device-tree types shared by the device-tree code and its users.
#include <norix/types.h>

// One entry of a match table: a node matches on name, device type and
// compatible string (empty fields match anything); `data` is the owner's.
struct of_device_id {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};
