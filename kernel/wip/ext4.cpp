// Placeholders for what ext4 calls in work that has not landed yet. Each is
// weak: the real definition replaces it.
#include <norix/compiler.h>
#include "../../fs/ext4/ext4_jbd2.h"

// jbd2: holding off new handles.
__weak void jbd2_journal_lock_updates(journal_t *journal) {}
// jbd2: letting handles start again.
__weak void jbd2_journal_unlock_updates(journal_t *journal) {}
