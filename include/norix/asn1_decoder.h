#pragma once
// Table-driven BER/DER/CER decoding against a compiled grammar.
#include <norix/asn1.h>

struct asn1_decoder;

[[nodiscard]] int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context, const unsigned char *data,
                                   size_t datalen);
