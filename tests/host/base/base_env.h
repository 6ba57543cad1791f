#pragma once
// What the device-model host tests share: the sysfs root and the device
// core's start-up done once, and the log without level markers.
#include <gtest/gtest.h>
#include <host/layer.h>
#include <norix/device.h>
#include <norix/slab.h>
#include <norix/string.h>
#include <norix/sprintf.h>
#include <norix/err.h>
#include <string>

// The log since the last call, without printk's level markers.
std::string base_log();

class BaseTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override {}
};
