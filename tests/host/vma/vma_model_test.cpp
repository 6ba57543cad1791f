// Random sequences of mmap, munmap and mprotect against a model: one flag
// word per page. After every step the areas must be the maximal runs of
// pages with equal flags (every possible merge made, every split needed
// done), and the counters must match the model.
#include "vma_env.h"
#include <gtest/gtest.h>
#include <map>
#include <random>

namespace {

constexpr unsigned long BASE = 0x10000000UL;
constexpr unsigned long WINDOW = 48; // pages

using Model = std::map<unsigned long, vm_flags_t>; // page address -> flags

vm_flags_t map_flags(unsigned long prot)
{
    vm_flags_t f = (vm_flags_t)prot | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
    if (prot & PROT_WRITE)
        f |= VM_ACCOUNT;
    return f;
}

std::vector<AreaView> expected_areas(const Model &m)
{
    std::vector<AreaView> out;
    for (auto &[addr, flags] : m) {
        if (!out.empty() && out.back().end == addr && out.back().flags == flags) {
            out.back().end += PAGE_SIZE;
            continue;
        }
        out.push_back({addr, addr + PAGE_SIZE, flags, addr >> PAGE_SHIFT});
    }
    return out;
}

void check(const AddressSpace &as, const Model &m, const std::string &step)
{
    auto want = expected_areas(m);
    auto got = as.areas();
    ASSERT_EQ(got.size(), want.size()) << step << "\n" << as.dump();
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].start, want[i].start) << step << "\n" << as.dump();
        EXPECT_EQ(got[i].end, want[i].end) << step << "\n" << as.dump();
        EXPECT_EQ(got[i].flags, want[i].flags) << step << "\n" << as.dump();
        EXPECT_EQ(got[i].pgoff, want[i].pgoff) << step << "\n" << as.dump();
    }
    EXPECT_EQ(as.mm()->map_count, (int)want.size()) << step;

    long accounted = 0;
    unsigned long data = 0, exec = 0;
    for (auto &[addr, f] : m) {
        accounted += (f & VM_ACCOUNT) ? 1 : 0;
        data += is_data_mapping(f);
        exec += is_exec_mapping(f);
    }
    EXPECT_EQ(committed_pages(), accounted) << step;
    EXPECT_EQ(as.mm()->total_vm, m.size()) << step;
    EXPECT_EQ(as.mm()->data_vm, data) << step;
    EXPECT_EQ(as.mm()->exec_vm, exec) << step;
}

void run_sequence(unsigned seed, int steps)
{
    std::mt19937 rng(seed);
    AddressSpace as;
    Model m;
    const unsigned long prots[] = {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE, PROT_READ | PROT_EXEC};

    for (int i = 0; i < steps; i++) {
        unsigned long first = rng() % WINDOW;
        unsigned long n = 1 + rng() % std::min<unsigned long>(12, WINDOW - first);
        unsigned long addr = BASE + first * PAGE_SIZE, len = n * PAGE_SIZE;
        unsigned long prot = prots[rng() % 4];
        std::string step = "seed " + std::to_string(seed) + " step " + std::to_string(i);

        switch (rng() % 3) {
        case 0: {
            unsigned long r = test_mmap(addr, len, prot, MAP_PRIVATE | MAP_FIXED);
            ASSERT_EQ(r, addr) << step;
            for (unsigned long p = addr; p < addr + len; p += PAGE_SIZE)
                m[p] = map_flags(prot);
            step += " mmap";
            break;
        }
        case 1:
            ASSERT_EQ(test_munmap(addr, len), 0) << step;
            for (unsigned long p = addr; p < addr + len; p += PAGE_SIZE)
                m.erase(p);
            step += " munmap";
            break;
        case 2: {
            int want = 0;
            if (!m.count(addr)) {
                want = -ENOMEM;
            } else {
                for (unsigned long p = addr; p < addr + len; p += PAGE_SIZE) {
                    auto it = m.find(p);
                    if (it == m.end()) {
                        want = -ENOMEM; // pages before the hole keep their change
                        break;
                    }
                    vm_flags_t old = it->second;
                    vm_flags_t nf = (old & ~VM_ACCESS_FLAGS) | (vm_flags_t)prot;
                    if ((nf & VM_WRITE) && !(old & (VM_ACCOUNT | VM_WRITE | VM_SHARED | VM_NORESERVE)))
                        nf |= VM_ACCOUNT;
                    it->second = nf;
                }
            }
            EXPECT_EQ(test_mprotect(addr, len, prot), want) << step;
            step += " mprotect";
            break;
        }
        }
        check(as, m, step);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST(VmaModel, RandomSequencesMatchTheModel)
{
    for (unsigned seed = 1; seed <= 40; seed++) {
        run_sequence(seed, 300);
        if (HasFailure())
            break;
    }
}

TEST(VmaModel, TeardownReturnsEveryCharge)
{
    long before = committed_pages();
    {
        AddressSpace as;
        ASSERT_EQ(test_mmap(BASE, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED), BASE);
        ASSERT_EQ(test_mprotect(BASE + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
        EXPECT_EQ(as.mm()->map_count, 3);
    }
    EXPECT_EQ(committed_pages(), before);
}

} // namespace
