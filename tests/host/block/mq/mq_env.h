#pragma once
// A blk-mq queue over the host layer: one hardware queue whose driver
// records every request it is handed and, unless told to hold them, ends
// them at once; a block device of 1 MiB in front of it.
#include "../../../../block/blk-mq.h"
#include <host/layer.h>
#include <gtest/gtest.h>
#include <vector>

struct issued_rq {
    sector_t sector;
    unsigned int sectors;
    unsigned int segments;
    enum req_op op;
    blk_opf_t flags; // the operation's flag bits, as the driver saw them
    int tag;
};

struct MqEnv : ::testing::Test {
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Makes the queue; depth and limits may be changed before.
    void make_queue(unsigned int depth = 64, unsigned int flags = BLK_MQ_F_SHOULD_MERGE);
    void attach_deadline();

    // A bio of nr single pages at sector; completion counted in `ended`.
    struct bio *page_bio(blk_opf_t op, sector_t sector, unsigned int nr_pages);

    struct blk_mq_tag_set set = {};
    struct request_queue *q = nullptr;
    struct gendisk disk = {};
    struct block_device bdev = {};
    std::vector<issued_rq> issued;
    std::vector<struct request *> held;
    bool hold = false;
    // Requests of this operation are ended with fail_status instead.
    int fail_op = -1;
    blk_status_t fail_status = BLK_STS_IOERR;
    int ended = 0;
    blk_status_t last_status = BLK_STS_OK;
    std::vector<struct page *> pages;
};
