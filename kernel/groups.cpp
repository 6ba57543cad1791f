// Supplementary group lists: sorted, shared by reference between creds.
#include <norix/cred.h>
#include <norix/slab.h>

struct group_info init_groups = { .usage = REFCOUNT_INIT(2), .ngroups = 0 };

void put_group_info(struct group_info *gi)
{
    if (refcount_dec_and_test(&gi->usage))
        kvfree(gi);
}
