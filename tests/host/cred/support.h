#pragma once
// A host task whose credentials the tests set, and child user namespaces.
#include <norix/cred.h>
#include <norix/user_namespace.h>
#include <norix/sched.h>
#include <host/current.h>

#include <gtest/gtest.h>
#include <memory>

// Runs the test body as a task with its own copy of the given creds.
class CredTask : public ::testing::Test {
protected:
    struct task_struct task {};
    void SetUp() override;
    void TearDown() override;
    // Replace the task's creds with a private copy changed by fn.
    template <typename Fn> void become(Fn fn)
    {
        struct cred *c = prepare_creds();
        ASSERT_NE(c, nullptr);
        fn(c);
        commit_creds(c);
    }
    const struct cred *cred() const { return task.cred; }
};

// A child namespace of parent owned by owner, with empty maps.
std::unique_ptr<struct user_namespace> make_child_ns(struct user_namespace *parent, u32 owner, u32 group = 0);
