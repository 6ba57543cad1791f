#include "maple_check.h"
#include <host/layer.h>
TEST(Leak, Steps) {
    maple_test_init();
    struct maple_tree mt; mt_init_flags(&mt, 0);
    long base = host_live_allocs();
    for (unsigned long i = 0; i < 200; i++) {
        ASSERT_EQ(mtree_store_range(&mt, i * 10, i * 10 + 5, xa_mk_value(i), GFP_KERNEL), 0);
        // count nodes
    }
    printf("live after stores %ld height %u\n", host_live_allocs() - base, mt_height(&mt));
    mtree_destroy(&mt);
    printf("live after destroy %ld\n", host_live_allocs() - base);
}
