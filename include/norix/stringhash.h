#pragma once
// The salted name hash of the dentry cache: 32 bits of hash and 32 bits of
// length packed as one 64-bit hash_len.
#include <norix/types.h>

#define hashlen_hash(hashlen) ((u32)(hashlen))
#define hashlen_len(hashlen) ((u32)((hashlen) >> 32))
#define hashlen_create(hash, len) ((u64)(len) << 32 | (u32)(hash))

unsigned int full_name_hash(const void *salt, const char *name, unsigned int len);
u64 hashlen_string(const void *salt, const char *name);
// The hash of one path component: up to the first '/' or NUL.
u64 hash_name(const void *salt, const char *name);
