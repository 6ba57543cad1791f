#pragma once
// Associative array: a 16-way trie of caller objects keyed by an index key
// of any length, which the caller describes through an operations table.
// Readers look up and iterate under the RCU read lock without locks; every
// change is prepared as an edit (all allocation done, tree untouched), then
// either cancelled or applied, and what it unlinks is freed after a grace
// period. Changes are serialised by the caller, and an edit must be applied
// before anything else changes the array.
#include <norix/types.h>

// Index keys are handed out in 32-bit chunks: chunk c holds key bits
// 32c .. 32c + 31. Only those 32 bits of the unsigned long count.
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 32

struct assoc_array_ptr; // tagged: a leaf (the object), a node or a shortcut

struct assoc_array {
    struct assoc_array_ptr *root; // NULL when empty
    unsigned long nr_leaves_on_tree;
};

struct assoc_array_ops {
    // The chunk of the index key (or of an object's key) that holds bit `level`.
    unsigned long (*get_key_chunk)(const void *index_key, int level);
    unsigned long (*get_object_key_chunk)(const void *object, int level);
    // Whether the object has this index key.
    bool (*compare_object)(const void *object, const void *index_key);
    // Bit position of the first difference between the two keys (>= 0).
    int (*diff_objects)(const void *object, const void *index_key);
    // Release an object the array has let go of.
    void (*free_object)(void *object);
};

struct assoc_array_edit;

// Lookup and iteration: the caller holds the RCU read lock (or the lock
// that serialises changes).
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key);
int assoc_array_iterate(const struct assoc_array *array,
                        int (*iterator)(const void *object, void *iterator_data), void *iterator_data);

// Edits: ERR_PTR(-ENOMEM) when the metadata cannot be allocated; delete and
// clear give NULL when there is nothing to do.
[[nodiscard]] struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
                                                          const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
[[nodiscard]] struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
                                                          const void *index_key);
[[nodiscard]] struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);

// Rebuild the tree keeping only the objects for which `iterator` returns
// true (it takes a reference on each object it keeps). 0 or -ENOMEM; on
// failure the array is unchanged.
[[nodiscard]] int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                                 bool (*iterator)(void *object, void *iterator_data), void *iterator_data);

// Free the whole tree at once, passing every object to ops->free_object
// when ops are given. No reader may be inside the array.
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
