// Recovery: scan the log from its tail for the last complete transaction,
// collect the revoke records, and write every logged block that no later
// revoke cancels to its home on the file-system device.
#include "internal.h"
#include <norix/blkdev.h>
#include <norix/genhd.h>
#include <norix/fs.h>
#include <norix/errseq.h>
#include <norix/crc32.h>
#include <norix/string.h>
#include <norix/printk.h>
#include <norix/bug.h>

struct recovery_info {
    tid_t start_transaction;
    tid_t end_transaction;
    unsigned long head_block;
    int nr_replays;
    int nr_revokes;
    int nr_revoke_hits;
};

enum passtype { PASS_SCAN, PASS_REVOKE, PASS_REPLAY };

#define MAXBUF 8

static int do_readahead(journal_t *journal, unsigned int start)
{
    int err = 0;
    unsigned int max, nbufs, next;
    unsigned long long blocknr;
    struct buffer_head *bh;
    struct buffer_head *bufs[MAXBUF];

    max = start + (128 * 1024 / journal->j_blocksize);
    if (max > journal->j_total_len)
        max = journal->j_total_len;

    nbufs = 0;
    for (next = start; next < max; next++) {
        err = jbd2_journal_bmap(journal, next, &blocknr);
        if (err) {
            pr_err("JBD2: bad block at offset %u\n", next);
            goto failed;
        }
        bh = __getblk_gfp(journal->j_dev, blocknr, journal->j_blocksize, 0);
        if (!bh) {
            err = -ENOMEM;
            goto failed;
        }
        if (!buffer_uptodate(bh) && !buffer_locked(bh)) {
            bufs[nbufs++] = bh;
            if (nbufs == MAXBUF) {
                __bh_read_batch(nbufs, bufs, REQ_RAHEAD, true);
                for (unsigned int i = 0; i < nbufs; i++)
                    brelse(bufs[i]);
                nbufs = 0;
            }
        } else {
            brelse(bh);
        }
    }
    if (nbufs)
        __bh_read_batch(nbufs, bufs, REQ_RAHEAD, true);
    err = 0;
failed:
    for (unsigned int i = 0; i < nbufs; i++)
        brelse(bufs[i]);
    return err;
}

static int jread(struct buffer_head **bhp, journal_t *journal, unsigned int offset)
{
    unsigned long long blocknr;
    struct buffer_head *bh;

    *bhp = nullptr;
    if (offset >= journal->j_total_len) {
        pr_err("JBD2: corrupted journal superblock\n");
        return -EUCLEAN;
    }
    int err = jbd2_journal_bmap(journal, offset, &blocknr);
    if (err) {
        pr_err("JBD2: bad block at offset %u\n", offset);
        return err;
    }
    bh = __getblk_gfp(journal->j_dev, blocknr, journal->j_blocksize, 0);
    if (!bh)
        return -ENOMEM;
    if (!buffer_uptodate(bh)) {
        // Never requested before: read ahead from here as well.
        if (!buffer_req(bh))
            do_readahead(journal, offset);
        if (!bh_uptodate_or_lock(bh))
            __bh_read(bh, 0, true);
    }
    if (!buffer_uptodate(bh)) {
        pr_err("JBD2: Failed to read block at offset %u\n", offset);
        brelse(bh);
        return -EIO;
    }
    *bhp = bh;
    return 0;
}

static bool jbd2_descriptor_block_csum_verify_tail(journal_t *j, void *buf)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return true;
    auto *tail = reinterpret_cast<struct jbd2_journal_block_tail *>(static_cast<char *>(buf) + j->j_blocksize -
                                                                     sizeof(struct jbd2_journal_block_tail));
    __be32 provided = tail->t_checksum;
    tail->t_checksum = 0;
    u32 calculated = jbd2_chksum(j, j->j_csum_seed, buf, j->j_blocksize);
    tail->t_checksum = provided;
    return provided == cpu_to_be32(calculated);
}

bool jbd2_descriptor_block_csum_verify(journal_t *j, void *buf) { return jbd2_descriptor_block_csum_verify_tail(j, buf); }

// Counts the tags of a descriptor, stopping at the last-tag flag.
static int count_tags(journal_t *journal, struct buffer_head *bh)
{
    char *tagp;
    int nr = 0, size = journal->j_blocksize;
    int tag_bytes = journal_tag_bytes(journal);

    if (jbd2_journal_has_csum_v2or3(journal))
        size -= sizeof(struct jbd2_journal_block_tail);
    tagp = &bh->b_data[sizeof(journal_header_t)];
    while ((tagp - bh->b_data + tag_bytes) <= size) {
        auto *tag = reinterpret_cast<journal_block_tag_t *>(tagp);
        nr++;
        tagp += tag_bytes;
        if (!(tag->t_flags & cpu_to_be16(JBD2_FLAG_SAME_UUID)))
            tagp += 16;
        if (tag->t_flags & cpu_to_be16(JBD2_FLAG_LAST_TAG))
            break;
    }
    return nr;
}

static inline void wrap(journal_t *journal, unsigned long *var)
{
    if (*var >= journal->j_last)
        *var -= (journal->j_last - journal->j_first);
}

static int fc_do_one_pass(journal_t *journal, struct recovery_info *info, enum passtype pass)
{
    unsigned int expected_commit_id = info->end_transaction;
    unsigned long next_fc_block;
    struct buffer_head *bh;
    int err = 0;

    next_fc_block = journal->j_fc_first;
    if (!journal->j_fc_replay_callback)
        return 0;
    while (next_fc_block <= journal->j_fc_last) {
        err = jread(&bh, journal, next_fc_block);
        if (err)
            break;
        err = journal->j_fc_replay_callback(journal, bh, pass, next_fc_block - journal->j_fc_first,
                                            expected_commit_id);
        brelse(bh);
        next_fc_block++;
        if (err < 0 || err == 0)
            break;
        err = 0;
    }
    return err;
}

static int calc_chksums(journal_t *journal, struct buffer_head *bh, unsigned long *next_log_block, u32 *crc32_sum)
{
    int num_blks = count_tags(journal, bh);
    *crc32_sum = crc32_be(*crc32_sum, reinterpret_cast<unsigned char *>(bh->b_data), bh->b_size);
    for (int i = 0; i < num_blks; i++) {
        unsigned long io_block = (*next_log_block)++;
        wrap(journal, next_log_block);
        struct buffer_head *obh;
        int err = jread(&obh, journal, io_block);
        if (err) {
            pr_err("JBD2: IO error %d recovering block %lu in log\n", err, io_block);
            return -EIO;
        }
        *crc32_sum = crc32_be(*crc32_sum, reinterpret_cast<unsigned char *>(obh->b_data), obh->b_size);
        put_bh(obh);
    }
    return 0;
}

static bool jbd2_commit_block_csum_verify(journal_t *j, void *buf)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return true;
    auto *h = static_cast<struct commit_header *>(buf);
    __be32 provided = h->h_chksum[0];
    h->h_chksum[0] = 0;
    u32 calculated = jbd2_chksum(j, j->j_csum_seed, buf, j->j_blocksize);
    h->h_chksum[0] = provided;
    return provided == cpu_to_be32(calculated);
}

static bool jbd2_block_tag_csum_verify(journal_t *j, journal_block_tag_t *tag, journal_block_tag3_t *tag3,
                                       void *buf, u32 sequence)
{
    if (!jbd2_journal_has_csum_v2or3(j))
        return true;
    __be32 seq = cpu_to_be32(sequence);
    u32 csum32 = jbd2_chksum(j, j->j_csum_seed, &seq, sizeof(seq));
    csum32 = jbd2_chksum(j, csum32, buf, j->j_blocksize);
    if (jbd2_has_feature_csum3(j))
        return tag3->t_checksum == cpu_to_be32(csum32);
    return tag->t_checksum == cpu_to_be16(csum32);
}

static unsigned long long read_tag_block(journal_t *journal, journal_block_tag_t *tag)
{
    unsigned long long block = be32_to_cpu(tag->t_blocknr);
    if (jbd2_has_feature_64bit(journal))
        block |= (u64)be32_to_cpu(tag->t_blocknr_high) << 32;
    return block;
}

static int scan_revoke_records(journal_t *journal, struct buffer_head *bh, tid_t sequence,
                               struct recovery_info *info)
{
    auto *header = reinterpret_cast<jbd2_journal_revoke_header_t *>(bh->b_data);
    int offset = sizeof(jbd2_journal_revoke_header_t);
    int csum_size = 0;
    int record_len = jbd2_has_feature_64bit(journal) ? 8 : 4;
    unsigned int rcount = be32_to_cpu(header->r_count);

    if (jbd2_journal_has_csum_v2or3(journal))
        csum_size = sizeof(struct jbd2_journal_block_tail);
    if (rcount > journal->j_blocksize - csum_size)
        return -EINVAL;
    unsigned int max = rcount;

    while (offset + record_len <= (int)max) {
        unsigned long long blocknr;
        const u8 *p = reinterpret_cast<const u8 *>(bh->b_data) + offset;
        if (record_len == 4) {
            blocknr = (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
        } else {
            blocknr = 0;
            for (int i = 0; i < 8; i++)
                blocknr = blocknr << 8 | p[i];
        }
        offset += record_len;
        int err = jbd2_journal_set_revoke(journal, blocknr, sequence);
        if (err)
            return err;
        ++info->nr_revokes;
    }
    return 0;
}

static int do_one_pass(journal_t *journal, struct recovery_info *info, enum passtype pass)
{
    unsigned int first_commit_id, next_commit_id;
    unsigned long next_log_block, head_block;
    int err, success = 0;
    journal_superblock_t *sb;
    journal_header_t *tmp;
    struct buffer_head *bh = nullptr;
    unsigned int sequence;
    int blocktype;
    u32 crc32_sum = ~0U;
    bool need_check_commit_time = false;
    u64 last_trans_commit_time = 0, commit_time;
    int descr_csum_size = 0;
    int block_error = 0;
    int tag_bytes = journal_tag_bytes(journal);

    sb = journal->j_superblock;
    next_commit_id = be32_to_cpu(sb->s_sequence);
    next_log_block = be32_to_cpu(sb->s_start);
    head_block = next_log_block;
    first_commit_id = next_commit_id;
    if (pass == PASS_SCAN)
        info->start_transaction = first_commit_id;

    for (;;) {
        if (pass != PASS_SCAN)
            if (tid_geq(next_commit_id, info->end_transaction))
                break;

        err = jread(&bh, journal, next_log_block);
        if (err)
            goto failed;
        next_log_block++;
        wrap(journal, &next_log_block);

        tmp = reinterpret_cast<journal_header_t *>(bh->b_data);
        if (tmp->h_magic != cpu_to_be32(JBD2_MAGIC_NUMBER)) {
            brelse(bh);
            break;
        }
        blocktype = be32_to_cpu(tmp->h_blocktype);
        sequence = be32_to_cpu(tmp->h_sequence);
        if (sequence != next_commit_id) {
            brelse(bh);
            break;
        }

        switch (blocktype) {
        case JBD2_DESCRIPTOR_BLOCK:
            if (jbd2_journal_has_csum_v2or3(journal))
                descr_csum_size = sizeof(struct jbd2_journal_block_tail);
            if (descr_csum_size > 0 && !jbd2_descriptor_block_csum_verify_tail(journal, bh->b_data)) {
                // Journals are not zeroed when made: the block may be
                // stale, which the next commit's time decides.
                if (pass != PASS_SCAN) {
                    pr_err("JBD2: Invalid checksum recovering block %lu in log\n", next_log_block);
                    err = -EBADMSG;
                    brelse(bh);
                    goto failed;
                }
                need_check_commit_time = true;
            }

            if (pass != PASS_REPLAY) {
                if (pass == PASS_SCAN && jbd2_has_feature_checksum(journal) && !need_check_commit_time &&
                    !info->end_transaction) {
                    if (calc_chksums(journal, bh, &next_log_block, &crc32_sum)) {
                        put_bh(bh);
                        break;
                    }
                    put_bh(bh);
                    continue;
                }
                next_log_block += count_tags(journal, bh);
                wrap(journal, &next_log_block);
                put_bh(bh);
                continue;
            }

            // Replay: walk the tags and write each logged block home.
            {
                char *tagp = &bh->b_data[sizeof(journal_header_t)];
                while ((tagp - bh->b_data + tag_bytes) <= journal->j_blocksize - descr_csum_size) {
                    struct buffer_head *obh, *nbh;
                    unsigned long io_block;
                    auto *tag = reinterpret_cast<journal_block_tag_t *>(tagp);
                    int flags = be16_to_cpu(tag->t_flags);

                    io_block = next_log_block++;
                    wrap(journal, &next_log_block);
                    err = jread(&obh, journal, io_block);
                    if (err) {
                        success = err;
                        pr_err("JBD2: IO error %d recovering block %ld in log\n", err, (long)io_block);
                    } else {
                        unsigned long long blocknr = read_tag_block(journal, tag);
                        if (jbd2_journal_test_revoke(journal, blocknr, next_commit_id)) {
                            brelse(obh);
                            ++info->nr_revoke_hits;
                            goto skip_write;
                        }
                        if (!jbd2_block_tag_csum_verify(journal, tag,
                                                        reinterpret_cast<journal_block_tag3_t *>(tagp),
                                                        obh->b_data, be32_to_cpu(tmp->h_sequence))) {
                            brelse(obh);
                            success = -EBADMSG;
                            pr_err("JBD2: Invalid checksum recovering data block %llu in log\n", blocknr);
                            block_error = 1;
                            goto skip_write;
                        }
                        nbh = __getblk_gfp(journal->j_fs_dev, blocknr, journal->j_blocksize, 0);
                        if (nbh == nullptr) {
                            pr_err("JBD2: Out of memory during recovery.\n");
                            err = -ENOMEM;
                            brelse(bh);
                            brelse(obh);
                            goto failed;
                        }
                        lock_buffer(nbh);
                        memcpy(nbh->b_data, obh->b_data, journal->j_blocksize);
                        if (flags & JBD2_FLAG_ESCAPE)
                            *reinterpret_cast<__be32 *>(nbh->b_data) = cpu_to_be32(JBD2_MAGIC_NUMBER);
                        set_buffer_uptodate(nbh);
                        mark_buffer_dirty(nbh);
                        ++info->nr_replays;
                        unlock_buffer(nbh);
                        brelse(obh);
                        brelse(nbh);
                    }
                skip_write:
                    tagp += tag_bytes;
                    if (!(flags & JBD2_FLAG_SAME_UUID))
                        tagp += 16;
                    if (flags & JBD2_FLAG_LAST_TAG)
                        break;
                }
            }
            brelse(bh);
            continue;

        case JBD2_COMMIT_BLOCK: {
            auto *cbh = reinterpret_cast<struct commit_header *>(bh->b_data);
            commit_time = be64_to_cpu(cbh->h_commit_sec);
            if (need_check_commit_time) {
                // Found after a descriptor or revoke block with a bad
                // checksum: an older commit means the log ended earlier.
                if (commit_time < last_trans_commit_time) {
                    brelse(bh);
                    goto done;
                }
                pr_err("JBD2: Invalid checksum found in transaction %u\n", next_commit_id);
                err = -EBADMSG;
                brelse(bh);
                goto failed;
            }
            if (pass != PASS_SCAN) {
                brelse(bh);
                next_commit_id++;
                continue;
            }

            if (jbd2_has_feature_checksum(journal)) {
                if (info->end_transaction) {
                    journal->j_failed_commit = info->end_transaction;
                    brelse(bh);
                    break;
                }
                bool good = (cbh->h_chksum_type == JBD2_CRC32_CHKSUM &&
                             cbh->h_chksum_size == JBD2_CRC32_CHKSUM_SIZE &&
                             be32_to_cpu(cbh->h_chksum[0]) == crc32_sum) ||
                            (cbh->h_chksum_type == 0 && cbh->h_chksum_size == 0 && cbh->h_chksum[0] == 0);
                crc32_sum = ~0U;
                if (!good)
                    goto chksum_error;
            }
            if (pass == PASS_SCAN && !jbd2_commit_block_csum_verify(journal, bh->b_data)) {
            chksum_error:
                if (commit_time < last_trans_commit_time) {
                    brelse(bh);
                    goto done;
                }
                info->end_transaction = next_commit_id;
                info->head_block = head_block;
                if (!jbd2_has_feature_async_commit(journal)) {
                    journal->j_failed_commit = next_commit_id;
                    brelse(bh);
                    break;
                }
            }
            if (pass == PASS_SCAN) {
                last_trans_commit_time = commit_time;
                head_block = next_log_block;
            }
            brelse(bh);
            next_commit_id++;
            continue;
        }

        case JBD2_REVOKE_BLOCK:
            if (pass == PASS_SCAN && !jbd2_descriptor_block_csum_verify_tail(journal, bh->b_data))
                need_check_commit_time = true;
            if (pass != PASS_REVOKE) {
                brelse(bh);
                continue;
            }
            err = scan_revoke_records(journal, bh, next_commit_id, info);
            brelse(bh);
            if (err)
                goto failed;
            continue;

        default:
            brelse(bh);
            goto done;
        }
        // Leaving the switch goes on with the next log block: a commit
        // recorded as failed, or a descriptor whose blocks could not be
        // summed.
    }

done:
    if (pass == PASS_SCAN) {
        if (!info->end_transaction)
            info->end_transaction = next_commit_id;
        if (!info->head_block)
            info->head_block = head_block;
    } else {
        if (info->end_transaction != next_commit_id) {
            pr_err("JBD2: recovery pass %d ended at transaction %u, expected %u\n", pass, next_commit_id,
                   info->end_transaction);
            if (!success)
                success = -EIO;
        }
    }

    if (jbd2_has_feature_fast_commit(journal) && pass != PASS_REVOKE) {
        err = fc_do_one_pass(journal, info, pass);
        if (err)
            success = err;
    }
    if (block_error && success == 0)
        success = -EIO;
    return success;

failed:
    return err;
}

int jbd2_journal_recover(journal_t *journal)
{
    int err, err2;
    journal_superblock_t *sb = journal->j_superblock;
    struct recovery_info info = {};
    errseq_t wb_err;
    struct address_space *mapping;

    // A cleanly closed journal needs no reads.
    if (!sb->s_start) {
        journal->j_transaction_sequence = be32_to_cpu(sb->s_sequence) + 1;
        journal->j_head = be32_to_cpu(sb->s_head);
        return 0;
    }

    mapping = journal->j_fs_dev->bd_inode->i_mapping;
    errseq_check_and_advance(&mapping->wb_err, &wb_err);
    err = do_one_pass(journal, &info, PASS_SCAN);
    if (!err)
        err = do_one_pass(journal, &info, PASS_REVOKE);
    if (!err)
        err = do_one_pass(journal, &info, PASS_REPLAY);

    // Old commit blocks in the log can never match again.
    journal->j_transaction_sequence = ++info.end_transaction;
    journal->j_head = info.head_block;
    jbd2_journal_clear_revoke(journal);

    err2 = sync_blockdev(journal->j_fs_dev);
    if (!err)
        err = err2;
    err2 = errseq_check_and_advance(&mapping->wb_err, &wb_err);
    if (!err)
        err = err2;
    if (journal->j_flags & JBD2_BARRIER) {
        err2 = blkdev_issue_flush(journal->j_fs_dev);
        if (!err)
            err = err2;
    }
    return err;
}

int jbd2_journal_skip_recovery(journal_t *journal)
{
    struct recovery_info info = {};
    int err = do_one_pass(journal, &info, PASS_SCAN);
    if (err) {
        pr_err("JBD2: error %d scanning journal\n", err);
        ++journal->j_transaction_sequence;
        journal->j_head = journal->j_first;
    } else {
        journal->j_transaction_sequence = ++info.end_transaction;
        journal->j_head = info.head_block;
    }
    journal->j_tail = 0;
    return err;
}
