// The start of most of the link's unit tests: a link on the scripted port (fake_serial.h),
// with the debug level at 0 before each test and put back to 0 after it, since a test may
// raise it.
#pragma once

#include <gtest/gtest.h>

#include "debug.h"
#include "fake_serial.h"
#include "link/avr.h"

// What the link is when a test starts: the port opened with its settings kept, as avr_open
// leaves it before the probe (fake_serial_attach), or an identified ATmega128 in programming
// mode (fake_serial_attach_atmega128).
enum class scripted_device { unprobed, atmega128 };

template <scripted_device device>
struct scripted_link_test : testing::Test {
    avr_t avr{};

    void SetUp() override
    {
        debug = 0;
        if constexpr (device == scripted_device::atmega128)
            fake_serial_attach_atmega128(avr);
        else
            fake_serial_attach(avr);
    }
    void TearDown() override { debug = 0; }
};

using unprobed_link_test = scripted_link_test<scripted_device::unprobed>;
using atmega128_link_test = scripted_link_test<scripted_device::atmega128>;
