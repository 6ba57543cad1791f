#pragma once
// Shell-style patterns with '*', '?', classes and escapes (lib/glob.cpp).
#include <norix/compiler.h>

bool glob_match(const char *pat, const char *str) __pure;
