#pragma once
// The random-number generator: its inputs, its output calls and the boot
// seeding.
#include <norix/types.h>
#include <norix/compiler.h>

// Mixes the boot loader's seed bytes into the pool, credited when the boot
// loader is trusted.
void add_bootloader_randomness(const void *buf, size_t len);
// Input that differs between machines, mixed in without crediting entropy.
void add_device_randomness(const void *buf, size_t len);
// Mixes the timing of an interrupt into this CPU's fast pool.
void add_interrupt_randomness(int irq);
// Event timing, credited by how irregular the events are.
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
struct gendisk;
void add_disk_randomness(struct gendisk *disk);
// The per-disk timing state add_disk_randomness needs.
void rand_initialize_disk(struct gendisk *disk);
// A hardware generator's output with the entropy it vouches for; may sleep.
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after);
struct notifier_block;
// Calls nb now if the generator is seeded, else once it becomes so.
int execute_with_initialized_rng(struct notifier_block *nb);

// Fills buf with random bytes; never blocks.
void get_random_bytes(void *buf, size_t len);
u8 get_random_u8(void);
u16 get_random_u16(void);
u32 get_random_u32(void);
u64 get_random_u64(void);
static inline unsigned long get_random_long(void) { return get_random_u32(); }

// Uniform in [0, ceil); ceil 0 gives a raw 32-bit value.
u32 __get_random_u32_below(u32 ceil);
#define get_random_u32_below(ceil) __get_random_u32_below(ceil)

// Whether the generator has been seeded with enough entropy, and waiting
// (interruptibly) until it has.
bool rng_is_initialized(void);
int wait_for_random_bytes(void);

void random_init_early(const char *command_line);
void random_init(void);
int random_prepare_cpu(unsigned int cpu);
int random_online_cpu(unsigned int cpu);
