#pragma once
// Error sequence counters: a mapping or superblock records writeback
// errors in one 32-bit value, and every opener holding its own cursor
// learns about each error once.
//   bits 0..11  the last error (a positive error number)
//   bit 12      seen: sampled by somebody since it was recorded
//   bits 13..31 a counter, advanced when an error is recorded over a seen one
#include <norix/types.h>

typedef u32 errseq_t;

errseq_t errseq_set(errseq_t *eseq, int err);
errseq_t errseq_sample(errseq_t *eseq);
int errseq_check(errseq_t *eseq, errseq_t since);
int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
