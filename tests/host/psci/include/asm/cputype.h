#pragma once
#define MPIDR_HWID_BITMASK 0x00ffffffu
