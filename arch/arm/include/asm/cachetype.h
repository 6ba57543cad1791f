#pragma once
// Cache organisation found at boot (cacheid).
#define CACHEID_VIVT (1u << 0)
#define CACHEID_VIPT_NONALIASING (1u << 1)
#define CACHEID_VIPT_ALIASING (1u << 2)
#define CACHEID_ASID_TAGGED (1u << 3)
#define CACHEID_VIPT_I_ALIASING (1u << 4)
#define CACHEID_PIPT (1u << 5)

extern unsigned int cacheid;
