// Walking a bio's data folio by folio.
#include <norix/bio.h>
#include <norix/mm.h>
#include <norix/pagemap.h>

void bio_for_each_folio_range(struct bio *bio, void (*fn)(struct folio *folio, size_t off, size_t len, void *data),
                              void *data)
{
    for (unsigned short i = 0; i < bio->bi_vcnt; i++) {
        const struct bio_vec *bv = &bio->bi_io_vec[i];
        struct page *page = bv->bv_page + (bv->bv_offset >> PAGE_SHIFT);
        size_t off = bv->bv_offset & (PAGE_SIZE - 1);
        size_t left = bv->bv_len;
        while (left) {
            struct folio *folio = page_folio(page);
            size_t folio_off = (size_t)(page - &folio->page) * PAGE_SIZE + off;
            size_t len = min(left, folio_size(folio) - folio_off);
            fn(folio, folio_off, len, data);
            left -= len;
            page = &folio->page + folio_nr_pages(folio);
            off = 0;
        }
    }
}
