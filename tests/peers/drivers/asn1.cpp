// peer_asn1 MACHINE < der: runs the BER decoder with one of three small
// machines over the input (an exact-size heap copy) and prints each action
// call as "TAG HDRLEN HEXCONTENTS", an OID's followed by its dotted form
// and its registry number (look_up_OID), then "rc N" with the result.
//   oid-int: SEQUENCE { OBJECT IDENTIFIER, INTEGER OPTIONAL }
//   seq-of:  SEQUENCE OF INTEGER, with an action on the whole sequence
//   oids:    SEQUENCE OF OBJECT IDENTIFIER
// peer_asn1 registry: every registered OID, "NUMBER DOTTED" a line.
#include <norix/asn1_ber_bytecode.h>
#include <norix/asn1_decoder.h>
#include <norix/oid_registry.h>
#include <host/layer.h>
#include "io.h"
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const u8 SEQ = _tag(UNIV, CONS, SEQ);
const u8 INT = _tag(UNIV, PRIM, INT);
const u8 OIDT = _tag(UNIV, PRIM, OID);

const u8 m_oid_int[] = { ASN1_OP_MATCH, SEQ,
                         ASN1_OP_MATCH_ACT, OIDT, 0,
                         ASN1_OP_MATCH_ACT_OR_SKIP, INT, 0,
                         ASN1_OP_END_SEQ,
                         ASN1_OP_COMPLETE };
const u8 m_seq_of[] = { ASN1_OP_MATCH, SEQ,
                        ASN1_OP_MATCH_ACT, INT, 0,
                        ASN1_OP_END_SEQ_OF_ACT, 2, 0,
                        ASN1_OP_COMPLETE };
const u8 m_oids[] = { ASN1_OP_MATCH, SEQ,
                      ASN1_OP_MATCH_ACT, OIDT, 0,
                      ASN1_OP_END_SEQ_OF, 2,
                      ASN1_OP_COMPLETE };

int print_action(void *, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
    const u8 *v = static_cast<const u8 *>(value);
    printf("%02x %zu ", tag, hdrlen);
    for (size_t i = 0; i < vlen; i++)
        printf("%02x", v[i]);
    if (tag == OIDT) {
        char dotted[128];
        if (sprint_oid(value, vlen, dotted, sizeof(dotted)) < 0)
            strcpy(dotted, "-");
        printf(" %s %d", dotted, (int)look_up_OID(value, vlen));
    }
    printf("\n");
    return 0;
}

const asn1_action_t actions[] = { print_action };

} // namespace

int main(int argc, char **argv)
{
    std::string which = argc > 1 ? argv[1] : "";
    asn1_decoder d;
    if (which == "oid-int")
        d = { m_oid_int, sizeof(m_oid_int), actions };
    else if (which == "seq-of")
        d = { m_seq_of, sizeof(m_seq_of), actions };
    else if (which == "oids")
        d = { m_oids, sizeof(m_oids), actions };
    else if (which == "registry") {
        for (int i = 0; i < OID__NR; i++) {
            char buf[128];
            if (sprint_OID((enum OID)i, buf, sizeof(buf)) <= 0)
                return 1;
            printf("%d %s\n", i, buf);
        }
        return 0;
    } else {
        fprintf(stderr, "usage: peer_asn1 oid-int|seq-of|oids < der, or peer_asn1 registry\n");
        return 2;
    }
    std::vector<unsigned char> in = peer_io::read_all();
    u8 *copy = static_cast<u8 *>(malloc(in.size() ? in.size() : 1));
    if (!in.empty())
        memcpy(copy, in.data(), in.size());
    int rc = asn1_ber_decoder(&d, nullptr, copy, in.size());
    free(copy);
    printf("rc %d\n", rc);
    return 0;
}
