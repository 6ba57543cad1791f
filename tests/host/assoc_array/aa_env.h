#pragma once
// Test keys, objects and an operations table for the associative array,
// plus a checker for the tree's shape.
#include <norix/assoc_array_priv.h>
#include <norix/err.h>
#include <gtest/gtest.h>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// A key is a bit string handed out in 32-bit chunks; missing chunks are 0.
struct tkey {
    std::vector<uint32_t> c;
    uint32_t chunk(size_t i) const { return i < c.size() ? c[i] : 0; }
    bool operator<(const tkey &o) const;
    bool operator==(const tkey &o) const;
};

tkey int_key(uint64_t v);            // chunk 0 = low 32 bits, chunk 1 = high
tkey bytes_key(const std::string &s); // chunk 0 = length, then the bytes

// Objects are reference counted: gc's iterator takes a reference on each
// object it keeps, and free_object drops one.
struct tobj {
    tkey key;
    int refs = 1;
    int serial = 0;
};

extern const assoc_array_ops test_ops;
tobj *new_obj(const tkey &k);
long live_objs();  // objects not yet freed
long objs_freed(); // free_object calls that dropped the last reference

// Prepare and apply in one go; the edit must be prepared.
void aa_insert(assoc_array *a, tobj *o);
// Returns whether the key was present.
bool aa_delete(assoc_array *a, const tkey &k);

// Every leaf, in iteration order.
std::vector<const tobj *> aa_leaves(const assoc_array *a);

// Walks the whole tree checking back pointers, parent slots, leaf counts,
// shortcut keys and that every leaf lies on its key's path; returns "" or
// what is wrong.
std::string aa_check(const assoc_array *a);

// Depth of nodes and shortcuts (for the edge cases).
struct aa_shape {
    int nodes = 0, shortcuts = 0;
};
aa_shape aa_count_meta(const assoc_array *a);

// The tree as text, for failure messages.
std::string aa_dump(const assoc_array *a);
