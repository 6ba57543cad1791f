// The commit thread "jbd2/<name>" and commit requests: the thread commits
// when a commit is requested or the running transaction expires.
#include "internal.h"
#include <norix/kthread.h>
#include <norix/freezer.h>
#include <norix/sched.h>
#include <norix/jiffies.h>
#include <norix/printk.h>
#include <norix/bug.h>

static void commit_timeout(struct timer_list *t)
{
    journal_t *journal = container_of(t, journal_t, j_commit_timer);
    wake_up_process(journal->j_task);
}

static int kjournald2(void *arg)
{
    journal_t *journal = static_cast<journal_t *>(arg);

    timer_setup(&journal->j_commit_timer, commit_timeout, 0);
    set_freezable();
    journal->j_task = current;
    wake_up(&journal->j_wait_done_commit);

    write_lock(&journal->j_state_lock);
    for (;;) {
        if (journal->j_flags & JBD2_UNMOUNT)
            break;
        if (journal->j_commit_sequence != journal->j_commit_request) {
            write_unlock(&journal->j_state_lock);
            timer_delete_sync(&journal->j_commit_timer);
            jbd2_journal_commit_transaction(journal);
            write_lock(&journal->j_state_lock);
            continue;
        }
        wake_up(&journal->j_wait_done_commit);
        if (freezing(current)) {
            write_unlock(&journal->j_state_lock);
            try_to_freeze();
            write_lock(&journal->j_state_lock);
        } else {
            DEFINE_WAIT(wait);
            prepare_to_wait(&journal->j_wait_commit, &wait, TASK_INTERRUPTIBLE);
            transaction_t *transaction = journal->j_running_transaction;
            bool should_sleep = journal->j_commit_sequence == journal->j_commit_request &&
                                !(transaction && time_after_eq(jiffies, transaction->t_expires)) &&
                                !(journal->j_flags & JBD2_UNMOUNT);
            if (should_sleep) {
                write_unlock(&journal->j_state_lock);
                schedule();
                write_lock(&journal->j_state_lock);
            }
            finish_wait(&journal->j_wait_commit, &wait);
        }
        transaction_t *transaction = journal->j_running_transaction;
        if (transaction && time_after_eq(jiffies, transaction->t_expires))
            journal->j_commit_request = transaction->t_tid;
    }
    write_unlock(&journal->j_state_lock);
    timer_delete_sync(&journal->j_commit_timer);
    journal->j_task = nullptr;
    wake_up(&journal->j_wait_done_commit);
    return 0;
}

int jbd2_journal_start_thread(journal_t *journal)
{
    struct task_struct *t = kthread_run(kjournald2, journal, "jbd2/%s", journal->j_devname);
    if (IS_ERR(t))
        return PTR_ERR(t);
    wait_event(journal->j_wait_done_commit, journal->j_task != nullptr);
    return 0;
}

void jbd2_journal_kill_thread(journal_t *journal)
{
    write_lock(&journal->j_state_lock);
    journal->j_flags |= JBD2_UNMOUNT;
    while (journal->j_task) {
        write_unlock(&journal->j_state_lock);
        wake_up(&journal->j_wait_commit);
        wait_event(journal->j_wait_done_commit, journal->j_task == nullptr);
        write_lock(&journal->j_state_lock);
    }
    write_unlock(&journal->j_state_lock);
}

int __jbd2_log_start_commit(journal_t *journal, tid_t target)
{
    if (journal->j_commit_request == target)
        return 0;
    if (journal->j_running_transaction && journal->j_running_transaction->t_tid == target) {
        journal->j_commit_request = target;
        journal->j_running_transaction->t_requested = jiffies;
        wake_up(&journal->j_wait_commit);
        return 1;
    }
    if (!tid_geq(journal->j_commit_request, target))
        WARN_ONCE(1, "JBD2: bad log_start_commit: %u %u %u %u\n", journal->j_commit_request,
                  journal->j_commit_sequence, target,
                  journal->j_running_transaction ? journal->j_running_transaction->t_tid : 0);
    return 0;
}

int jbd2_log_start_commit(journal_t *journal, tid_t tid)
{
    write_lock(&journal->j_state_lock);
    int ret = __jbd2_log_start_commit(journal, tid);
    write_unlock(&journal->j_state_lock);
    return ret;
}

int jbd2_log_wait_commit(journal_t *journal, tid_t tid)
{
    read_lock(&journal->j_state_lock);
    while (tid_gt(tid, journal->j_commit_sequence)) {
        read_unlock(&journal->j_state_lock);
        wake_up(&journal->j_wait_commit);
        wait_event(journal->j_wait_done_commit, !tid_gt(tid, journal->j_commit_sequence));
        read_lock(&journal->j_state_lock);
    }
    read_unlock(&journal->j_state_lock);
    return is_journal_aborted(journal) ? -EIO : 0;
}

bool jbd2_transaction_committed(journal_t *journal, tid_t tid)
{
    read_lock(&journal->j_state_lock);
    bool ret = !(journal->j_running_transaction && journal->j_running_transaction->t_tid == tid) &&
               !(journal->j_committing_transaction && journal->j_committing_transaction->t_tid == tid);
    read_unlock(&journal->j_state_lock);
    return ret;
}

int __jbd2_journal_force_commit(journal_t *journal)
{
    transaction_t *transaction = nullptr;
    tid_t tid;
    bool need_to_start = false;

    read_lock(&journal->j_state_lock);
    // A task holding a handle cannot wait for the running transaction: its
    // own handle keeps it open.
    if (journal->j_running_transaction && !current->journal_info)
        transaction = journal->j_running_transaction;
    else if (journal->j_committing_transaction)
        transaction = journal->j_committing_transaction;
    if (!transaction) {
        read_unlock(&journal->j_state_lock);
        return 0;
    }
    tid = transaction->t_tid;
    if (transaction == journal->j_running_transaction && tid_gt(tid, journal->j_commit_request))
        need_to_start = true;
    read_unlock(&journal->j_state_lock);
    if (need_to_start)
        jbd2_log_start_commit(journal, tid);
    int ret = jbd2_log_wait_commit(journal, tid);
    return ret ?: 1;
}

int jbd2_journal_force_commit_nested(journal_t *journal) { return __jbd2_journal_force_commit(journal) > 0; }

int jbd2_journal_force_commit(journal_t *journal)
{
    J_ASSERT(!current->journal_info);
    int ret = __jbd2_journal_force_commit(journal);
    return ret > 0 ? 0 : ret;
}

int jbd2_complete_transaction(journal_t *journal, tid_t tid)
{
    bool need_to_wait = true;
    read_lock(&journal->j_state_lock);
    if (journal->j_running_transaction && journal->j_running_transaction->t_tid == tid) {
        if (journal->j_commit_request != tid) {
            read_unlock(&journal->j_state_lock);
            jbd2_log_start_commit(journal, tid);
            goto wait_commit;
        }
    } else if (!(journal->j_committing_transaction && journal->j_committing_transaction->t_tid == tid)) {
        need_to_wait = false;
    }
    read_unlock(&journal->j_state_lock);
    if (!need_to_wait)
        return 0;
wait_commit:
    return jbd2_log_wait_commit(journal, tid);
}

int jbd2_journal_start_commit(journal_t *journal, tid_t *ptid)
{
    int ret = 0;
    write_lock(&journal->j_state_lock);
    if (journal->j_running_transaction) {
        tid_t tid = journal->j_running_transaction->t_tid;
        __jbd2_log_start_commit(journal, tid);
        if (ptid)
            *ptid = tid;
        ret = 1;
    } else if (journal->j_committing_transaction) {
        if (ptid)
            *ptid = journal->j_committing_transaction->t_tid;
        ret = 1;
    }
    write_unlock(&journal->j_state_lock);
    return ret;
}

bool jbd2_trans_will_send_data_barrier(journal_t *journal, tid_t tid)
{
    bool ret = false;
    if (!(journal->j_flags & JBD2_BARRIER))
        return false;
    read_lock(&journal->j_state_lock);
    if (tid_geq(journal->j_commit_sequence, tid))
        goto out;
    {
        transaction_t *commit_trans = journal->j_committing_transaction;
        if (!commit_trans || commit_trans->t_tid != tid) {
            ret = true;
            goto out;
        }
        // The commit record's pre-flush covers the data device only when
        // the log lives there.
        if (journal->j_fs_dev != journal->j_dev) {
            if (!commit_trans->t_need_data_flush || commit_trans->t_state >= T_COMMIT_DFLUSH)
                goto out;
        } else {
            if (commit_trans->t_state >= T_COMMIT_JFLUSH)
                goto out;
        }
        ret = true;
    }
out:
    read_unlock(&journal->j_state_lock);
    return ret;
}

unsigned long jbd2_journal_shrink_count(journal_t *journal)
{
    long count = READ_ONCE(journal->j_checkpoint_jh_count);
    return count > 0 ? count : 0;
}

unsigned long jbd2_journal_shrink_scan(journal_t *journal, unsigned long nr_to_scan)
{
    return jbd2_journal_shrink_checkpoint_list(journal, &nr_to_scan);
}
