// A terminal without hardware: the driver's output is collected in a
// string, input is fed to the discipline the way the flip-buffer work
// does, and reads go through the discipline's cookie protocol.
#pragma once
#include <norix/tty.h>
#include <norix/fs.h>
#include <string>

struct FakeTty {
    struct tty_driver driver = {};
    struct tty_port port = {};
    struct tty_struct tty = {};
    struct tty_operations ops = {};
    struct file file = {};
    std::string out; // what the driver was given to send

    explicit FakeTty(const struct ktermios &termios = tty_std_termios);
    ~FakeTty();
    // Feeds input as the flip-buffer work would; returns what was taken.
    size_t type(const std::string &chars, const u8 *flags = nullptr);
    // One read(2) of up to n bytes: the core's loop over the discipline.
    ssize_t read(std::string &got, size_t n);
    void set(const struct ktermios &termios);
    std::string take_output();
};
