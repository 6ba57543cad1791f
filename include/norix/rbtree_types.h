#pragma once
// Red-black tree node and roots, for headers that embed them without
// needing the tree operations.
#include <norix/types.h>

struct rb_node {
    unsigned long __rb_parent_color; // parent address | colour in bit 0
    struct rb_node *rb_right;
    struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
    struct rb_node *rb_node;
};

// A tree with its smallest node at hand.
struct rb_root_cached {
    struct rb_root rb_root;
    struct rb_node *rb_leftmost;
};

#define RB_ROOT (struct rb_root){ nullptr }
#define RB_ROOT_CACHED (struct rb_root_cached){ { nullptr }, nullptr }
