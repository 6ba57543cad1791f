#pragma once
// Force-included (after the prelude) by host tests that compile the
// kernel's own string, formatting and scanning routines: the
// names the C library also defines are renamed, so the test binary holds
// both versions side by side and the kernel sources stay unchanged.
#include <host/prelude.h>

#define NORIX_HOST_KERNEL_LIBC 1

#define memcpy norix_memcpy
#define memmove norix_memmove
#define memset norix_memset
#define memcmp norix_memcmp
#define bcmp norix_bcmp
#define memchr norix_memchr
#define strlen norix_strlen
#define strnlen norix_strnlen
#define strcmp norix_strcmp
#define strncmp norix_strncmp
#define strcasecmp norix_strcasecmp
#define strncasecmp norix_strncasecmp
#define strchr norix_strchr
#define strrchr norix_strrchr
#define strchrnul norix_strchrnul
#define strstr norix_strstr
#define strcpy norix_strcpy
#define stpcpy norix_stpcpy
#define strncpy norix_strncpy
#define strcat norix_strcat
#define strncat norix_strncat
#define strlcpy norix_strlcpy
#define strlcat norix_strlcat
#define strspn norix_strspn
#define strcspn norix_strcspn
#define strpbrk norix_strpbrk
#define strsep norix_strsep

#define vsnprintf norix_vsnprintf
#define snprintf norix_snprintf
#define vscnprintf norix_vscnprintf
#define scnprintf norix_scnprintf
#define vsprintf norix_vsprintf
#define sprintf norix_sprintf
#define vsscanf norix_vsscanf
#define sscanf norix_sscanf
