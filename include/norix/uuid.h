#pragma once
// 16-byte UUIDs (text order) and GUIDs (first three fields little-endian),
// and their 36-character text form.
#include <norix/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

typedef struct {
    u8 b[UUID_SIZE];
} guid_t;

typedef struct {
    u8 b[UUID_SIZE];
} uuid_t;

extern const guid_t guid_null;
extern const uuid_t uuid_null;
extern const u8 guid_index[16];
extern const u8 uuid_index[16];

bool uuid_is_valid(const char *uuid);
[[nodiscard]] int guid_parse(const char *uuid, guid_t *u);
[[nodiscard]] int uuid_parse(const char *uuid, uuid_t *u);

void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void guid_gen(guid_t *u);
void uuid_gen(uuid_t *u);
