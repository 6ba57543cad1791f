// Finding the GNU build-ID note in ELF note data.
#include <norix/buildid.h>
#include <norix/errno.h>
#include <norix/kernel.h>
#include <norix/string.h>

namespace {

constexpr u32 NT_GNU_BUILD_ID = 3;

struct elf_note {
    u32 n_namesz;
    u32 n_descsz;
    u32 n_type;
};

// Walks the notes in [note_start, note_start + note_size). Sizes come from
// the image, so every step is checked against the end before it is read.
int parse_build_id_buf(unsigned char *build_id, u32 *size, const void *note_start, u32 note_size)
{
    const char *base = static_cast<const char *>(note_start);
    u32 note_offs = 0;

    while (note_offs + sizeof(elf_note) < note_size) {
        elf_note nhdr;
        memcpy(&nhdr, base + note_offs, sizeof(nhdr));

        u32 name_offs = note_offs + sizeof(elf_note);
        u32 desc_offs = name_offs + ALIGN(nhdr.n_namesz, 4);
        if (nhdr.n_type == NT_GNU_BUILD_ID && nhdr.n_namesz == sizeof("GNU") && nhdr.n_descsz > 0 &&
            nhdr.n_descsz <= BUILD_ID_SIZE_MAX && desc_offs >= name_offs && desc_offs <= note_size &&
            nhdr.n_descsz <= note_size - desc_offs && !memcmp(base + name_offs, "GNU", sizeof("GNU"))) {
            memcpy(build_id, base + desc_offs, nhdr.n_descsz);
            memset(build_id + nhdr.n_descsz, 0, BUILD_ID_SIZE_MAX - nhdr.n_descsz);
            if (size)
                *size = nhdr.n_descsz;
            return 0;
        }
        u32 new_offs = note_offs + sizeof(elf_note) + ALIGN(nhdr.n_namesz, 4) + ALIGN(nhdr.n_descsz, 4);
        if (new_offs <= note_offs) // wrapped
            break;
        note_offs = new_offs;
    }
    return -EINVAL;
}

} // namespace

int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size)
{
    return parse_build_id_buf(build_id, nullptr, buf, buf_size);
}
