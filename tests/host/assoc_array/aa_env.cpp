#include "aa_env.h"
#include <host/layer.h>
#include <sstream>

namespace {
std::atomic<long> live{0}, freed{0}, serials{0};

bool bits_equal(const tkey &a, const tkey &b)
{
    size_t n = std::max(a.c.size(), b.c.size());
    for (size_t i = 0; i < n; i++)
        if (a.chunk(i) != b.chunk(i))
            return false;
    return true;
}

int first_diff(const tkey &a, const tkey &b)
{
    size_t n = std::max(a.c.size(), b.c.size());
    for (size_t i = 0; i < n; i++)
        if (uint32_t x = a.chunk(i) ^ b.chunk(i))
            return int(i * 32 + __builtin_ctz(x));
    return int(n * 32);
}

const tkey &key_of(const void *object) { return static_cast<const tobj *>(object)->key; }

unsigned long get_key_chunk(const void *index_key, int level)
{
    return static_cast<const tkey *>(index_key)->chunk(level / 32);
}
unsigned long get_object_key_chunk(const void *object, int level) { return key_of(object).chunk(level / 32); }
bool compare_object(const void *object, const void *index_key)
{
    return bits_equal(key_of(object), *static_cast<const tkey *>(index_key));
}
int diff_objects(const void *object, const void *index_key)
{
    return first_diff(key_of(object), *static_cast<const tkey *>(index_key));
}
void free_object(void *object)
{
    auto *o = static_cast<tobj *>(object);
    if (--o->refs == 0) {
        delete o;
        live--;
        freed++;
    }
}

unsigned seg(const tkey &k, int level) { return (k.chunk(level / 32) >> (level % 32)) & 15; }

struct checker {
    std::ostringstream err;
    const assoc_array_ptr *root;
    // Constraints a leaf must meet: bit ranges [from, to) equal to a key.
    struct range {
        int from, to;
        const assoc_array_shortcut *sc;
    };
    std::vector<std::pair<int, unsigned>> path; // (level, slot)
    std::vector<range> ranges;

    bool leaf_ok(const tkey &k)
    {
        for (auto [level, slot] : path)
            if (seg(k, level) != slot)
                return false;
        for (auto &r : ranges)
            for (int b = r.from; b < r.to; b++)
                if (((k.chunk(b / 32) >> (b % 32)) & 1) != ((r.sc->index_key[b / 32] >> (b % 32)) & 1))
                    return false;
        return true;
    }

    // Checks the node (or shortcut) `p` found at `level` (the level of the
    // node slot that points at it, -4 for the root) and returns its leaves.
    unsigned long walk(const assoc_array_ptr *p, int level, const assoc_array_ptr *parent, int parent_slot)
    {
        if (assoc_array_ptr_is_shortcut(p)) {
            auto *s = assoc_array_ptr_to_shortcut(p);
            if (s->back_pointer != parent || (parent && s->parent_slot != parent_slot))
                err << "shortcut " << s << " has wrong back pointer/slot\n";
            if (parent && !assoc_array_ptr_is_node(parent))
                err << "shortcut below a shortcut\n";
            int from = level + 4;
            if (s->skip_to_level <= from || s->skip_to_level % 4)
                err << "shortcut skips to " << s->skip_to_level << " from " << from << "\n";
            if (s->skip_to_level % 32) {
                unsigned long last = s->index_key[s->skip_to_level / 32] & 0xffffffffUL;
                if (last >> (s->skip_to_level % 32))
                    err << "shortcut key not trimmed\n";
            }
            if (!assoc_array_ptr_is_node(s->next_node)) {
                err << "shortcut does not lead to a node\n";
                return 0;
            }
            ranges.push_back({std::max(from, 0), s->skip_to_level, s});
            unsigned long n = node(s->next_node, s->skip_to_level, p, 0);
            ranges.pop_back();
            return n;
        }
        return node(p, level + 4, parent, parent_slot);
    }

    unsigned long node(const assoc_array_ptr *p, int level, const assoc_array_ptr *parent, int parent_slot)
    {
        auto *n = assoc_array_ptr_to_node(p);
        if (n->back_pointer != parent || (parent && assoc_array_ptr_is_node(parent) && n->parent_slot != parent_slot))
            err << "node " << n << " at level " << level << " has wrong back pointer/slot\n";
        unsigned long leaves = 0;
        for (int i = 0; i < 16; i++) {
            const assoc_array_ptr *q = n->slots[i];
            if (!q)
                continue;
            if (assoc_array_ptr_is_meta(q)) {
                path.push_back({level, unsigned(i)});
                leaves += walk(q, level, p, i);
                path.pop_back();
                continue;
            }
            leaves++;
            const tkey &k = key_of(assoc_array_ptr_to_leaf(q));
            if (!leaf_ok(k))
                err << "leaf off its key path at level " << level << "\n";
            if (assoc_array_ptr_is_meta(n->slots[seg(k, level)]))
                err << "leaf belongs behind slot " << seg(k, level) << " at level " << level << "\n";
        }
        if (n->nr_leaves_on_branch != leaves)
            err << "node at level " << level << " counts " << n->nr_leaves_on_branch << " leaves, has " << leaves
                << "\n";
        return leaves;
    }
};

void count_meta(const assoc_array_ptr *p, aa_shape &s)
{
    if (assoc_array_ptr_is_shortcut(p)) {
        s.shortcuts++;
        p = assoc_array_ptr_to_shortcut(p)->next_node;
    }
    s.nodes++;
    for (const assoc_array_ptr *q : assoc_array_ptr_to_node(p)->slots)
        if (assoc_array_ptr_is_meta(q))
            count_meta(q, s);
}
} // namespace

bool tkey::operator<(const tkey &o) const
{
    size_t n = std::max(c.size(), o.c.size());
    for (size_t i = 0; i < n; i++)
        if (chunk(i) != o.chunk(i))
            return chunk(i) < o.chunk(i);
    return false;
}
bool tkey::operator==(const tkey &o) const { return bits_equal(*this, o); }

tkey int_key(uint64_t v) { return tkey{{uint32_t(v), uint32_t(v >> 32)}}; }

tkey bytes_key(const std::string &s)
{
    tkey k;
    k.c.push_back(uint32_t(s.size()));
    for (size_t i = 0; i < s.size(); i += 4) {
        uint32_t w = 0;
        for (size_t j = 0; j < 4 && i + j < s.size(); j++)
            w |= uint32_t(uint8_t(s[i + j])) << (8 * j);
        k.c.push_back(w);
    }
    return k;
}

const assoc_array_ops test_ops = {get_key_chunk, get_object_key_chunk, compare_object, diff_objects, free_object};

tobj *new_obj(const tkey &k)
{
    live++;
    auto *o = new tobj{k};
    o->serial = int(serials++);
    return o;
}
long live_objs() { return live; }
long objs_freed() { return freed; }

void aa_insert(assoc_array *a, tobj *o)
{
    assoc_array_edit *e = assoc_array_insert(a, &test_ops, &o->key, o);
    ASSERT_FALSE(IS_ERR_OR_NULL(e));
    assoc_array_apply_edit(e);
}

bool aa_delete(assoc_array *a, const tkey &k)
{
    assoc_array_edit *e = assoc_array_delete(a, &test_ops, &k);
    EXPECT_FALSE(IS_ERR(e));
    if (!e)
        return false;
    assoc_array_apply_edit(e);
    return true;
}

std::vector<const tobj *> aa_leaves(const assoc_array *a)
{
    std::vector<const tobj *> v;
    assoc_array_iterate(
        a,
        [](const void *object, void *data) {
            static_cast<std::vector<const tobj *> *>(data)->push_back(static_cast<const tobj *>(object));
            return 0;
        },
        &v);
    return v;
}

std::string aa_check(const assoc_array *a)
{
    if (!a->root)
        return a->nr_leaves_on_tree ? "empty tree with leaves counted" : "";
    checker c;
    unsigned long n = c.walk(a->root, -4, nullptr, 0);
    if (n != a->nr_leaves_on_tree)
        c.err << "tree counts " << a->nr_leaves_on_tree << " leaves, has " << n << "\n";
    return c.err.str();
}

aa_shape aa_count_meta(const assoc_array *a)
{
    aa_shape s;
    if (a->root)
        count_meta(a->root, s);
    return s;
}

namespace {
void dump(const assoc_array_ptr *p, int depth, std::ostringstream &out)
{
    std::string ind(depth * 2, ' ');
    if (assoc_array_ptr_is_shortcut(p)) {
        auto *s = assoc_array_ptr_to_shortcut(p);
        out << ind << "shortcut slot " << s->parent_slot << " skip " << s->skip_to_level << " key";
        for (int c = 0; c < (s->skip_to_level + 31) / 32; c++)
            out << " " << std::hex << s->index_key[c] << std::dec;
        out << "\n";
        p = s->next_node;
    }
    auto *n = assoc_array_ptr_to_node(p);
    out << ind << "node slot " << int(n->parent_slot) << " leaves " << n->nr_leaves_on_branch << "\n";
    for (int i = 0; i < 16; i++) {
        const assoc_array_ptr *q = n->slots[i];
        if (!q)
            continue;
        if (assoc_array_ptr_is_meta(q)) {
            out << ind << " [" << i << "]\n";
            dump(q, depth + 1, out);
        } else {
            const tkey &k = static_cast<const tobj *>(assoc_array_ptr_to_leaf(q))->key;
            out << ind << " [" << i << "] " << std::hex;
            for (size_t c = k.c.size(); c-- > 0;)
                out << k.c[c] << (c ? ":" : "");
            out << std::dec << "\n";
        }
    }
}
} // namespace

std::string aa_dump(const assoc_array *a)
{
    std::ostringstream out;
    if (a->root)
        dump(a->root, 0, out);
    return out.str();
}
