#pragma once
// Binary-coded decimal bytes (two decimal digits per byte). No input checks.
unsigned int _bcd2bin(unsigned char val) __attribute__((const));
unsigned int _bin2bcd(unsigned char val) __attribute__((const));

#define bcd2bin(x) _bcd2bin(x)
#define bin2bcd(x) _bin2bcd(x)
