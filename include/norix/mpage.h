#pragma once
// Reading page-cache folios of block-mapped files in large bios, without
// buffer heads where a folio's blocks lie contiguously on the disk.
#include <norix/buffer_head.h>

struct readahead_control;
void mpage_readahead(struct readahead_control *rac, get_block_t get_block);
int mpage_read_folio(struct folio *folio, get_block_t get_block);
