#pragma once
// Small device trees written with libfdt's sequential-write interface.
#include "fakes.h"
#include <libfdt.h>
#include <initializer_list>
#include <string>
#include <vector>

// Builds a small tree with libfdt's sequential-write interface.
class Tree {
public:
    // `rsv` fills the blob's memory reservation map.
    explicit Tree(std::initializer_list<std::pair<u64, u64>> rsv = {}) : buf_(65536)
    {
        fdt_create(buf_.data(), (int)buf_.size());
        for (auto &r : rsv)
            fdt_add_reservemap_entry(buf_.data(), r.first, r.second);
        fdt_finish_reservemap(buf_.data());
        fdt_begin_node(buf_.data(), "");
    }
    Tree &node(const char *name) { fdt_begin_node(buf_.data(), name); return *this; }
    Tree &end() { fdt_end_node(buf_.data()); return *this; }
    Tree &cells(const char *name, std::initializer_list<u32> v)
    {
        std::vector<fdt32_t> be;
        for (u32 c : v)
            be.push_back(cpu_to_fdt32(c));
        fdt_property(buf_.data(), name, be.data(), (int)(be.size() * 4));
        return *this;
    }
    Tree &str(const char *name, const std::string &s)
    {
        fdt_property(buf_.data(), name, s.c_str(), (int)s.size() + 1);
        return *this;
    }
    Tree &flag(const char *name) { fdt_property(buf_.data(), name, nullptr, 0); return *this; }
    Tree &bytes(const char *name, const std::string &b)
    {
        fdt_property(buf_.data(), name, b.data(), (int)b.size());
        return *this;
    }
    std::vector<char> finish()
    {
        fdt_end_node(buf_.data());
        EXPECT_EQ(0, fdt_finish(buf_.data()));
        return own_blob(buf_.data());
    }

private:
    std::vector<char> buf_;
};
