// Per-user records: one for each user id that runs processes.
#include <norix/cred.h>
#include <norix/slab.h>

struct user_struct root_user = { .__count = REFCOUNT_INIT(1), .uid = GLOBAL_ROOT_UID };

// The boot record is never freed.
void free_uid(struct user_struct *up)
{
    if (!up)
        return;
    if (refcount_dec_and_test(&up->__count) && up != &root_user)
        kfree(up);
}
