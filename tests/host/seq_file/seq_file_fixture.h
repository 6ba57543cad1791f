#pragma once
// A seq file over a table of records, opened on a bare struct file, with
// counters that show how the producer was driven.
#include <gtest/gtest.h>
#include <norix/seq_file.h>
#include <norix/fs.h>
#include <norix/file.h>
#include <norix/err.h>
#include <string>
#include <vector>

struct Record {
    std::string text;
    int show_result = 0; // 1: skip, negative: error
};

struct Producer {
    std::vector<Record> records;
    int starts = 0, stops = 0, shows = 0;
    bool stuck_next = false; // next that forgets to advance the position
    loff_t stuck_limit = 0;  // ... and ends after this many calls
    int next_calls = 0;
};

struct SeqFileFixture : ::testing::Test {
    struct file file {};
    Producer prod;

    void open(const struct seq_operations *ops = &table_ops);
    struct seq_file *seq() { return (struct seq_file *)file.private_data; }
    void TearDown() override
    {
        if (file.private_data)
            seq_release(nullptr, &file);
    }
    // Reads in pieces of `chunk` bytes from the file position to the end.
    std::string read_all(size_t chunk);
    ssize_t pread(std::string &out, size_t n, loff_t pos);
    std::string expected() const;

    static const struct seq_operations table_ops;
};

// Writes into a stand-alone seq file buffer of `size` bytes.
struct SeqBuffer {
    struct seq_file m {};
    std::vector<char> storage;
    explicit SeqBuffer(size_t size) : storage(size)
    {
        m.buf = storage.data();
        m.size = size;
    }
    std::string text() const { return std::string(m.buf, m.count); }
    bool overflowed() const { return m.count == m.size; }
};
