#pragma once
// Splitting, rebalancing and spanning stores (maple_rebuild.cpp).
#include "maple_internal.h"

void mas_split(struct ma_state *mas, struct maple_big_node *b_node);
void mas_rebalance(struct ma_state *mas, struct maple_big_node *b_node);
void mas_wr_spanning_store(struct ma_wr_state *wr_mas);
void mas_new_root(struct ma_state *mas, void *entry);
void mas_mab_cp(struct ma_state *mas, unsigned char start, unsigned char end, struct maple_big_node *b_node,
                unsigned char mab_start);
void mab_node_fill(struct maple_big_node *b_node, unsigned char first, unsigned char last, struct maple_node *node,
                   enum maple_type type);
