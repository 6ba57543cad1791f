#pragma once
// The SHA-1 block function (FIPS 180) of the library.
#include <norix/types.h>

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64
#define SHA1_DIGEST_WORDS 5
#define SHA1_WORKSPACE_WORDS 16

void sha1_init(u32 *buf);
// Mixes one 64-byte block into the five-word digest; W is scratch space of
// SHA1_WORKSPACE_WORDS words that the caller wipes.
void sha1_transform(u32 *digest, const char *data, u32 *W);
