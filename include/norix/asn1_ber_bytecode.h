#pragma once
// The decoder machine: the bytecode a grammar compiles to.
#include <norix/asn1.h>

typedef int (*asn1_action_t)(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen);

struct asn1_decoder {
    const unsigned char *machine;
    size_t machlen;
    const asn1_action_t *actions;
};

// Matching opcodes (0..27): bit 0 skip when absent, bit 1 call an action,
// bit 2 jump, bit 3 any tag, bit 4 only when the previous match failed.
// END opcodes: bit 0 SET, bit 1 repeating (OF), bit 2 call an action.
enum asn1_opcode {
    ASN1_OP_MATCH = 0x00,
    ASN1_OP_MATCH_OR_SKIP = 0x01,
    ASN1_OP_MATCH_ACT = 0x02,
    ASN1_OP_MATCH_ACT_OR_SKIP = 0x03,
    ASN1_OP_MATCH_JUMP = 0x04,
    ASN1_OP_MATCH_JUMP_OR_SKIP = 0x05,
    ASN1_OP_MATCH_ANY = 0x08,
    ASN1_OP_MATCH_ANY_OR_SKIP = 0x09,
    ASN1_OP_MATCH_ANY_ACT = 0x0a,
    ASN1_OP_MATCH_ANY_ACT_OR_SKIP = 0x0b,
    ASN1_OP_COND_MATCH_OR_SKIP = 0x11,
    ASN1_OP_COND_MATCH_ACT_OR_SKIP = 0x13,
    ASN1_OP_COND_MATCH_JUMP_OR_SKIP = 0x15,
    ASN1_OP_COND_MATCH_ANY = 0x18,
    ASN1_OP_COND_MATCH_ANY_OR_SKIP = 0x19,
    ASN1_OP_COND_MATCH_ANY_ACT = 0x1a,
    ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP = 0x1b,
    ASN1_OP_COND_FAIL = 0x1c,
    ASN1_OP_COMPLETE = 0x1d,
    ASN1_OP_ACT = 0x1e,
    ASN1_OP_MAYBE_ACT = 0x1f,
    ASN1_OP_END_SEQ = 0x20,
    ASN1_OP_END_SET = 0x21,
    ASN1_OP_END_SEQ_OF = 0x22,
    ASN1_OP_END_SET_OF = 0x23,
    ASN1_OP_END_SEQ_ACT = 0x24,
    ASN1_OP_END_SET_ACT = 0x25,
    ASN1_OP_END_SEQ_OF_ACT = 0x26,
    ASN1_OP_END_SET_OF_ACT = 0x27,
    ASN1_OP_RETURN = 0x28,
    ASN1_OP__NR,
    ASN1_OP__MATCHES_TAG_MAX = ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP,
};

#define _tag(CLASS, CP, TAG) ((ASN1_##CLASS << 6) | (ASN1_##CP << 5) | ASN1_##TAG)
#define _tagn(CLASS, CP, TAG) ((ASN1_##CLASS << 6) | (ASN1_##CP << 5) | TAG)
#define _jump_target(N) (N)
#define _action(N) (N)
