// Placeholders for calls the disk code makes into work that has not
// landed yet. Each is weak: the real definition replaces it. Until block
// queues exist no disk is ever added, so none of these runs.
#include <norix/compiler.h>
#include <norix/blkdev.h>
#include <norix/blk-mq.h>
#include <norix/elevator.h>
#include <norix/bio.h>

// Block queues and their sysfs directory (blkmq).
__weak int bdev_alignment_offset(struct block_device *bdev) { return 0; }
__weak int bdev_discard_alignment(struct block_device *bdev) { return 0; }
__weak void blk_mq_freeze_queue_wait(struct request_queue *q) {}
__weak unsigned int blk_mq_in_flight(struct request_queue *q, struct block_device *part) { return 0; }
__weak void blk_mq_in_flight_rw(struct request_queue *q, struct block_device *part, unsigned int inflight[2])
{
    inflight[0] = inflight[1] = 0;
}
__weak void blk_queue_flag_set(unsigned int flag, struct request_queue *q) { set_bit(flag, &q->queue_flags); }
__weak void blk_queue_flag_clear(unsigned int flag, struct request_queue *q) { clear_bit(flag, &q->queue_flags); }
__weak void blk_queue_start_drain(struct request_queue *q) {}
__weak int blk_register_queue(struct gendisk *disk) { return 0; }
__weak void blk_unregister_queue(struct gendisk *disk) {}
__weak void disk_update_readahead(struct gendisk *disk) {}
__weak void update_io_ticks(struct block_device *part, unsigned long now, bool end) {}
__weak void blk_sync_queue(struct request_queue *q) {}
__weak void blk_mq_quiesce_queue(struct request_queue *q) {}
__weak void blk_mq_unquiesce_queue(struct request_queue *q) {}
__weak void __blk_mq_unfreeze_queue(struct request_queue *q, bool force_atomic) {}
__weak void blk_mq_cancel_work_sync(struct request_queue *q) {}
__weak void blk_mq_exit_queue(struct request_queue *q) {}
__weak void blk_put_queue(struct request_queue *q) {}
__weak struct request_queue *blk_alloc_queue(int node_id) { return nullptr; }
__weak void blk_dev_init(void) {}

// The I/O scheduler framework (blkmq).
__weak void elevator_init_mq(struct request_queue *q) {}
__weak void elevator_exit(struct request_queue *q) {}

// Bios (blkmq).
__weak struct bio_set fs_bio_set;
__weak struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf, gfp_t gfp,
                                    struct bio_set *bs)
{
    return nullptr;
}
__weak bool bio_add_folio(struct bio *bio, struct folio *folio, size_t len, size_t off) { return false; }
__weak void bio_add_folio_nofail(struct bio *bio, struct folio *folio, size_t len, size_t off) {}
__weak void bio_put(struct bio *bio) {}
__weak void guard_bio_eod(struct bio *bio) {}
__weak void submit_bio(struct bio *bio) {}
__weak int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags) { return 0; }
__weak void bioset_exit(struct bio_set *bs) {}
