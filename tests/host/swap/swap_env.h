#pragma once
// The swap test environment's own calls.
struct file;
void swap_test_register_file(const char *path, struct file *file);
