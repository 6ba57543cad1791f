// Bottom-half switching, for builds where it is an out-of-line function
// (the header may instead define it inline over the ones in fakes.cpp).
void local_bh_disable(void);
void local_bh_enable(void);
__attribute__((weak)) void local_bh_disable(void) {}
__attribute__((weak)) void local_bh_enable(void) {}
