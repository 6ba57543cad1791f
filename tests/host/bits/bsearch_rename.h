#pragma once
// The kernel's bsearch shares its name with the C library's: this test
// builds it (and calls it) as norix_bsearch. Included after the prelude.
#define bsearch norix_bsearch
