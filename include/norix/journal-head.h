#pragma once
// The journal's record of one buffer: which transaction's list holds it,
// its frozen and committed copies and its checkpoint entry.
#include <norix/spinlock.h>

typedef struct transaction_s transaction_t;
struct buffer_head;
struct jbd2_buffer_trigger_type;

struct journal_head {
    struct buffer_head *b_bh;
    // Guards everything below except the checkpoint links (j_list_lock).
    spinlock_t b_state_lock;
    int b_jcount;
    unsigned b_jlist;
    unsigned b_modified;
    char *b_frozen_data;
    char *b_committed_data;
    transaction_t *b_transaction;
    transaction_t *b_next_transaction;
    struct journal_head *b_tnext, *b_tprev;
    transaction_t *b_cp_transaction;
    struct journal_head *b_cpnext, *b_cpprev;
    struct jbd2_buffer_trigger_type *b_triggers;
    struct jbd2_buffer_trigger_type *b_frozen_triggers;
};
