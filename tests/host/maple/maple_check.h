#pragma once
// Test helpers: a structural check of a maple tree and a reference model of
// its ranges.
#include "maple_internal.h"

#include <map>
#include <string>
#include <vector>

// Walks every node and returns "" when every invariant holds, else a
// description of the first broken one.
std::string mt_check(struct maple_tree *mt, bool allow_small = false);

struct range_entry {
    unsigned long first, last;
    void *entry;
    bool operator==(const range_entry &o) const { return first == o.first && last == o.last && entry == o.entry; }
};

// Reference model: non-NULL ranges keyed by their first index.
struct range_model {
    std::map<unsigned long, range_entry> m;
    void store(unsigned long first, unsigned long last, void *entry);
    void *load(unsigned long index) const;
    const range_entry *find(unsigned long index) const;
    std::vector<range_entry> list() const;
};

// Every non-NULL range of the tree, in order, read with mas_find.
std::vector<range_entry> mt_ranges(struct maple_tree *mt);

// The tree's initial setup in tests: the node cache is created once.
void maple_test_init();
