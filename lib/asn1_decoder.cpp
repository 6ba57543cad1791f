// BER decoder driven by a compiled grammar (see asn1_ber_bytecode.h). The
// data may come from anywhere, so every length is checked against what
// remains before it is used.
#include <norix/asn1_decoder.h>
#include <norix/asn1_ber_bytecode.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/printk.h>

namespace {

const unsigned char asn1_op_lengths[ASN1_OP__NR] = {
    //                                      OPC TAG JMP ACT
    [ASN1_OP_MATCH] = 1 + 1,
    [ASN1_OP_MATCH_OR_SKIP] = 1 + 1,
    [ASN1_OP_MATCH_ACT] = 1 + 1 + 1,
    [ASN1_OP_MATCH_ACT_OR_SKIP] = 1 + 1 + 1,
    [ASN1_OP_MATCH_JUMP] = 1 + 1 + 1,
    [ASN1_OP_MATCH_JUMP_OR_SKIP] = 1 + 1 + 1,
    [ASN1_OP_MATCH_ANY] = 1,
    [ASN1_OP_MATCH_ANY_OR_SKIP] = 1,
    [ASN1_OP_MATCH_ANY_ACT] = 1 + 1,
    [ASN1_OP_MATCH_ANY_ACT_OR_SKIP] = 1 + 1,
    [ASN1_OP_COND_MATCH_OR_SKIP] = 1 + 1,
    [ASN1_OP_COND_MATCH_ACT_OR_SKIP] = 1 + 1 + 1,
    [ASN1_OP_COND_MATCH_JUMP_OR_SKIP] = 1 + 1 + 1,
    [ASN1_OP_COND_MATCH_ANY] = 1,
    [ASN1_OP_COND_MATCH_ANY_OR_SKIP] = 1,
    [ASN1_OP_COND_MATCH_ANY_ACT] = 1 + 1,
    [ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP] = 1 + 1,
    [ASN1_OP_COND_FAIL] = 1,
    [ASN1_OP_COMPLETE] = 1,
    [ASN1_OP_ACT] = 1 + 1,
    [ASN1_OP_MAYBE_ACT] = 1 + 1,
    [ASN1_OP_END_SEQ] = 1,
    [ASN1_OP_END_SET] = 1,
    [ASN1_OP_END_SEQ_OF] = 1 + 1,
    [ASN1_OP_END_SET_OF] = 1 + 1,
    [ASN1_OP_END_SEQ_ACT] = 1 + 1,
    [ASN1_OP_END_SET_ACT] = 1 + 1,
    [ASN1_OP_END_SEQ_OF_ACT] = 1 + 1 + 1,
    [ASN1_OP_END_SET_OF_ACT] = 1 + 1 + 1,
    [ASN1_OP_RETURN] = 1,
};

unsigned char op_length(unsigned char op) { return op < ASN1_OP__NR ? asn1_op_lengths[op] : 0; }

// Measures an element of indefinite length whose contents start at *_dp:
// on success *_len covers the contents and the closing EOC, and *_dp points
// past it.
int asn1_find_indefinite_length(const unsigned char *data, size_t datalen, size_t *_dp, size_t *_len,
                                const char **_errmsg)
{
    unsigned char tag, tmp;
    size_t dp = *_dp, len, n;
    int indef_level = 1;

    for (;;) {
        if (datalen - dp < 2) {
            *_errmsg = datalen == dp ? "Missing EOC in indefinite len cons" : "Data overrun error";
            return -EBADMSG;
        }
        tag = data[dp++];
        if (tag == ASN1_EOC) {
            if (data[dp++] != 0) {
                *_errmsg = "Invalid length EOC";
                return -EBADMSG;
            }
            if (--indef_level <= 0) {
                *_len = dp - *_dp;
                *_dp = dp;
                return 0;
            }
            continue;
        }
        if ((tag & 0x1f) == ASN1_LONG_TAG) {
            do {
                if (datalen - dp < 2) {
                    *_errmsg = "Data overrun error";
                    return -EBADMSG;
                }
                tmp = data[dp++];
            } while (tmp & 0x80);
        }
        len = data[dp++];
        if (len > 0x7f) {
            if (len == ASN1_INDEFINITE_LENGTH) {
                if ((tag & ASN1_CONS_BIT) == ASN1_PRIM << 5) {
                    *_errmsg = "Indefinite len primitive not permitted";
                    return -EBADMSG;
                }
                indef_level++;
                continue;
            }
            n = len - 0x80;
            if (n > 3) {
                *_errmsg = "Unsupported length";
                return -EBADMSG;
            }
            if (n > datalen - dp) {
                *_errmsg = "Data overrun error";
                return -EBADMSG;
            }
            for (len = 0; n > 0; n--)
                len = (len << 8) | data[dp++];
        }
        if (len > datalen - dp) {
            *_errmsg = "Data overrun error";
            return -EBADMSG;
        }
        dp += len;
    }
}

constexpr unsigned int NR_CONS_STACK = 10;
constexpr unsigned int NR_JUMP_STACK = 10;

constexpr unsigned char FLAG_INDEFINITE_LENGTH = 0x01;
constexpr unsigned char FLAG_MATCHED = 0x02;
constexpr unsigned char FLAG_LAST_MATCHED = 0x04;
constexpr unsigned char FLAG_CONS = 0x20;

} // namespace

int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context, const unsigned char *data, size_t datalen)
{
    const unsigned char *machine = decoder->machine;
    const asn1_action_t *actions = decoder->actions;
    size_t machlen = decoder->machlen;
    unsigned char op; // a byte from the machine, possibly a reserved value
    unsigned char tag = 0, csp = 0, jsp = 0, optag = 0, hdr = 0;
    const char *errmsg;
    size_t pc = 0, dp = 0, tdp = 0, len = 0;
    int ret;

    unsigned char flags = 0;
    unsigned short cons_dp_stack[NR_CONS_STACK];
    unsigned short cons_datalen_stack[NR_CONS_STACK];
    unsigned char cons_hdrlen_stack[NR_CONS_STACK];
    unsigned char jump_stack[NR_JUMP_STACK];

    // Positions are kept in 16 bits on the stacks.
    if (datalen > 65535)
        return -EMSGSIZE;

next_op:
    pr_debug("next_op: pc=%zu/%zu dp=%zu/%zu C=%d J=%d\n", pc, machlen, dp, datalen, csp, jsp);
    if (pc >= machlen)
        goto machine_overrun_error;
    op = machine[pc];
    if (pc + op_length(op) > machlen)
        goto machine_overrun_error;
    // A reserved opcode has no length, so its operands must not be read:
    // refuse it before it can consume data or reach past the machine.
    if (op_length(op) == 0)
        goto reserved_opcode;

    // Match a tag from the data unless a skip is allowed here.
    if (op <= ASN1_OP__MATCHES_TAG_MAX) {
        unsigned char tmp;

        // Skip conditional matches after an earlier match, and optional
        // ones once the data of this element is used up.
        if ((op & 0x10 && flags & FLAG_MATCHED) || (op & 0x01 && dp == datalen)) {
            flags &= ~FLAG_LAST_MATCHED;
            pc += asn1_op_lengths[op];
            goto next_op;
        }

        flags = 0;
        hdr = 2;

        if (datalen - dp < 2)
            goto data_overrun_error;
        tag = data[dp++];
        if ((tag & 0x1f) == ASN1_LONG_TAG)
            goto long_tag_not_supported;

        if (op & 0x08) {
            pr_debug("- any %02x\n", tag);
        } else {
            // A constructed bit in the machine's tag makes it mandatory;
            // without it either form is accepted.
            optag = machine[pc + 1];
            flags |= optag & FLAG_CONS;

            tmp = optag ^ tag;
            tmp &= ~(optag & ASN1_CONS_BIT);
            pr_debug("- match? %02x %02x %02x\n", tag, optag, tmp);
            if (tmp != 0) {
                if (op & 0x01) {
                    dp--; // give the tag back
                    pc += asn1_op_lengths[op];
                    goto next_op;
                }
                goto tag_mismatch;
            }
        }
        flags |= FLAG_MATCHED;

        len = data[dp++];
        if (len > 0x7f) {
            if (len == ASN1_INDEFINITE_LENGTH) {
                if (!(tag & ASN1_CONS_BIT))
                    goto indefinite_len_primitive;
                flags |= FLAG_INDEFINITE_LENGTH;
                if (datalen - dp < 2)
                    goto data_overrun_error;
            } else {
                int n = len - 0x80;
                if (n > 2)
                    goto length_too_long;
                if (dp >= datalen || (size_t)n > datalen - dp)
                    goto data_overrun_error;
                hdr += n;
                for (len = 0; n > 0; n--)
                    len = (len << 8) | data[dp++];
                if (len > datalen - dp)
                    goto data_overrun_error;
            }
        } else if (len > datalen - dp) {
            goto data_overrun_error;
        }

        if (flags & FLAG_CONS) {
            // Enter the constructed element: its end becomes the data end.
            if (csp >= NR_CONS_STACK)
                goto cons_stack_overflow;
            cons_dp_stack[csp] = dp;
            cons_hdrlen_stack[csp] = hdr;
            if (!(flags & FLAG_INDEFINITE_LENGTH)) {
                cons_datalen_stack[csp] = datalen;
                datalen = dp + len;
            } else {
                cons_datalen_stack[csp] = 0;
            }
            csp++;
        }

        pr_debug("- TAG: %02x %zu%s\n", tag, len, flags & FLAG_CONS ? " CONS" : "");
        tdp = dp;
    }

    // Decide how to handle the operation.
    switch (op) {
    case ASN1_OP_MATCH:
    case ASN1_OP_MATCH_OR_SKIP:
    case ASN1_OP_MATCH_ACT:
    case ASN1_OP_MATCH_ACT_OR_SKIP:
    case ASN1_OP_MATCH_ANY:
    case ASN1_OP_MATCH_ANY_OR_SKIP:
    case ASN1_OP_MATCH_ANY_ACT:
    case ASN1_OP_MATCH_ANY_ACT_OR_SKIP:
    case ASN1_OP_COND_MATCH_OR_SKIP:
    case ASN1_OP_COND_MATCH_ACT_OR_SKIP:
    case ASN1_OP_COND_MATCH_ANY:
    case ASN1_OP_COND_MATCH_ANY_OR_SKIP:
    case ASN1_OP_COND_MATCH_ANY_ACT:
    case ASN1_OP_COND_MATCH_ANY_ACT_OR_SKIP:
        if (!(flags & FLAG_CONS)) {
            if (flags & FLAG_INDEFINITE_LENGTH) {
                size_t tmp = dp;
                ret = asn1_find_indefinite_length(data, datalen, &tmp, &len, &errmsg);
                if (ret < 0)
                    goto error;
            }
            pr_debug("- LEAF: %zu\n", len);
        }

        if (op & 0x02) {
            unsigned char act = (op & 0x08) ? machine[pc + 1] : machine[pc + 2];
            ret = actions[act](context, hdr, tag, data + dp, len);
            if (ret < 0)
                return ret;
        }

        if (!(flags & FLAG_CONS))
            dp += len;
        pc += asn1_op_lengths[op];
        goto next_op;

    case ASN1_OP_MATCH_JUMP:
    case ASN1_OP_MATCH_JUMP_OR_SKIP:
    case ASN1_OP_COND_MATCH_JUMP_OR_SKIP:
        pr_debug("- MATCH_JUMP\n");
        if (jsp == NR_JUMP_STACK)
            goto jump_stack_overflow;
        jump_stack[jsp++] = pc + asn1_op_lengths[op];
        pc = machine[pc + 2];
        goto next_op;

    case ASN1_OP_COND_FAIL:
        if (!(flags & FLAG_MATCHED))
            goto tag_mismatch;
        pc += asn1_op_lengths[op];
        goto next_op;

    case ASN1_OP_COMPLETE:
        if (jsp != 0 || csp != 0) {
            pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n", jsp, csp);
            return -EBADMSG;
        }
        return 0;

    case ASN1_OP_END_SET:
    case ASN1_OP_END_SET_ACT:
        if (!(flags & FLAG_MATCHED))
            goto tag_mismatch;
        fallthrough;

    case ASN1_OP_END_SEQ:
    case ASN1_OP_END_SET_OF:
    case ASN1_OP_END_SEQ_OF:
    case ASN1_OP_END_SEQ_ACT:
    case ASN1_OP_END_SET_OF_ACT:
    case ASN1_OP_END_SEQ_OF_ACT:
        if (csp <= 0)
            goto cons_stack_underflow;
        csp--;
        tdp = cons_dp_stack[csp];
        hdr = cons_hdrlen_stack[csp];
        len = datalen;
        datalen = cons_datalen_stack[csp];
        pr_debug("- end cons t=%zu dp=%zu l=%zu/%zu\n", tdp, dp, len, datalen);
        if (datalen == 0) {
            // Indefinite length: the contents end at an EOC pair.
            datalen = len;
            if (datalen - dp < 2)
                goto data_overrun_error;
            if (data[dp++] != 0) {
                if (op & 0x02) { // OF: another member follows
                    dp--;
                    csp++;
                    pc = machine[pc + 1];
                    pr_debug("- continue\n");
                    goto next_op;
                }
                goto missing_eoc;
            }
            if (data[dp++] != 0)
                goto invalid_eoc;
            len = dp - tdp - 2;
        } else {
            if (dp < len && (op & 0x02)) {
                datalen = len;
                csp++;
                pc = machine[pc + 1];
                pr_debug("- continue\n");
                goto next_op;
            }
            if (dp != len)
                goto cons_length_error;
            len -= tdp;
            pr_debug("- cons len l=%zu d=%zu\n", len, dp - tdp);
        }

        if (op & 0x04) {
            unsigned char act = (op & 0x02) ? machine[pc + 2] : machine[pc + 1];
            ret = actions[act](context, hdr, 0, data + tdp, len);
            if (ret < 0)
                return ret;
        }
        pc += asn1_op_lengths[op];
        goto next_op;

    case ASN1_OP_MAYBE_ACT:
        if (!(flags & FLAG_LAST_MATCHED)) {
            pc += asn1_op_lengths[op];
            goto next_op;
        }
        fallthrough;

    case ASN1_OP_ACT:
        ret = actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
        if (ret < 0)
            return ret;
        pc += asn1_op_lengths[op];
        goto next_op;

    case ASN1_OP_RETURN:
        if (jsp <= 0)
            goto jump_stack_underflow;
        pc = jump_stack[--jsp];
        flags |= FLAG_MATCHED | FLAG_LAST_MATCHED;
        goto next_op;

    default:
        break;
    }

reserved_opcode:
    pr_err("ASN.1 decoder error: Found reserved opcode (%u) pc=%zu\n", op, pc);
    return -EBADMSG;

data_overrun_error:
    errmsg = "Data overrun error";
    goto error;
machine_overrun_error:
    errmsg = "Machine overrun error";
    goto error;
jump_stack_underflow:
    errmsg = "Jump stack underflow";
    goto error;
jump_stack_overflow:
    errmsg = "Jump stack overflow";
    goto error;
cons_stack_underflow:
    errmsg = "Cons stack underflow";
    goto error;
cons_stack_overflow:
    errmsg = "Cons stack overflow";
    goto error;
cons_length_error:
    errmsg = "Cons length error";
    goto error;
missing_eoc:
    errmsg = "Missing EOC in indefinite len cons";
    goto error;
invalid_eoc:
    errmsg = "Invalid length EOC";
    goto error;
length_too_long:
    errmsg = "Unsupported length";
    goto error;
indefinite_len_primitive:
    errmsg = "Indefinite len primitive not permitted";
    goto error;
tag_mismatch:
    errmsg = "Unexpected tag";
    goto error;
long_tag_not_supported:
    errmsg = "Long tag not supported";
error:
    pr_debug("\nASN1: %s [m=%zu d=%zu ot=%02x t=%02x l=%zu]\n", errmsg, pc, dp, optag, tag, len);
    return -EBADMSG;
}
