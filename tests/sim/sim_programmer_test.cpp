// The STK500v2 commands of zarvik-sim and the ISP instruction interpreter behind them.
#include <gtest/gtest.h>

#include "sim_client.h"

namespace {

void start(running &r, std::vector<std::string> arguments = {})
{
    start_running(r, arguments);
}

void start_in_progmode(running &r, std::vector<std::string> arguments = {})
{
    start(r, arguments);
    ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
}

// A flash image whose every byte tells its address apart from its neighbours'.
bytes pattern(std::size_t size)
{
    bytes image(size);
    for (std::size_t i = 0; i < size; ++i)
        image[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8) * 13 + 1) & 0xFF);
    return image;
}

}  // namespace

TEST(SimProgrammer, ParametersReadTheirPowerUpValues)
{
    running r;
    start(r);
    struct {
        std::uint8_t id, value;
    } cases[] = {
        {0x90, 0x02}, {0x91, 0x02}, {0x92, 0x0A}, {0x94, 50},   {0x95, 50},   {0x96, 0x02},
        {0x97, 0x01}, {0x98, 0x01}, {0x9A, 0xFF}, {0x9C, 0x00}, {0x9D, 0x00}, {0x9E, 0x01},
        {0x9F, 0x00},
    };
    for (const auto &c : cases)
        EXPECT_EQ(port_exchange(r.port, {0x03, c.id}), (bytes{0x03, 0x00, c.value})) << int(c.id);
}

TEST(SimProgrammer, WritableParametersTakeAValueReadOnlyOnesRefuse)
{
    running r;
    start(r);
    struct {
        std::uint8_t id;
        bool writable;
    } cases[] = {
        {0x90, false}, {0x91, false}, {0x92, false}, {0x94, true}, {0x95, true},
        {0x96, true},  {0x97, true},  {0x98, true},  {0x9A, false}, {0x9C, false},
        {0x9D, true},  {0x9E, true},  {0x9F, true},
    };
    for (const auto &c : cases) {
        bytes before = port_exchange(r.port, {0x03, c.id});
        ASSERT_EQ(before.size(), 3u);
        bytes set = port_exchange(r.port, {0x02, c.id, 0x33});
        EXPECT_EQ(set, (bytes{0x02, std::uint8_t(c.writable ? 0x00 : 0xC0)})) << int(c.id);
        std::uint8_t now = c.writable ? 0x33 : before[2];
        EXPECT_EQ(port_exchange(r.port, {0x03, c.id}), (bytes{0x03, 0x00, now})) << int(c.id);
    }
    // An id that is no parameter.
    EXPECT_EQ(port_exchange(r.port, {0x03, 0x93}), (bytes{0x03, 0xC0}));
    EXPECT_EQ(port_exchange(r.port, {0x02, 0x93, 0x01}), (bytes{0x02, 0xC0}));
}

TEST(SimProgrammer, AvrispRefusesTheStk500OnlyParameters)
{
    running r;
    start(r, {"--avrisp"});
    for (std::uint8_t id : {0x95, 0x96, 0x97, 0x9A}) {
        EXPECT_EQ(port_exchange(r.port, {0x03, id}), (bytes{0x03, 0xC0})) << int(id);
        EXPECT_EQ(port_exchange(r.port, {0x02, id, 0x01}), (bytes{0x02, 0xC0})) << int(id);
    }
    for (std::uint8_t id : {0x90, 0x91, 0x92, 0x94, 0x98})
        EXPECT_EQ(port_exchange(r.port, {0x03, id}).size(), 3u) << int(id);
    EXPECT_EQ(port_exchange(r.port, {0x02, 0x98, 0x02}), (bytes{0x02, 0x00}));
}

TEST(SimProgrammer, ParameterOptionsSetTheValuesByNameOrId)
{
    running r;
    start(r, {"--param", "vtarget=33", "--param", "0x90=0x07", "--param", "topcard_detect=0xAA"});
    EXPECT_EQ(port_exchange(r.port, {0x03, 0x94}), (bytes{0x03, 0x00, 33}));
    EXPECT_EQ(port_exchange(r.port, {0x03, 0x90}), (bytes{0x03, 0x00, 0x07}));
    EXPECT_EQ(port_exchange(r.port, {0x03, 0x9A}), (bytes{0x03, 0x00, 0xAA}));
}

TEST(SimProgrammer, EnterProgmodeChecksTheEchoAtThePollIndex)
{
    // Programming Enable AC 53 00 00: the target echoes each byte one byte later, so the
    // returned bytes are (previous, AC, 53, 00).
    struct {
        std::uint8_t poll_value, poll_index, status;
    } cases[] = {
        {0x53, 3, 0x00}, {0xAC, 2, 0x00}, {0x00, 4, 0x00}, {0x53, 4, 0xC0},
        {0x53, 2, 0xC0}, {0x77, 0, 0x00},
    };
    for (const auto &c : cases) {
        running r;
        start(r);
        bytes answer = port_exchange(r.port, {0x10, 0xC8, 0x64, 0x19, 0x20, 0x00, c.poll_value,
                                         c.poll_index, 0xAC, 0x53, 0x00, 0x00});
        EXPECT_EQ(answer, (bytes{0x10, c.status}))
            << "poll value " << int(c.poll_value) << " index " << int(c.poll_index);
    }
}

TEST(SimProgrammer, SignatureReadsThroughAnyReadCommandAtEveryPosition)
{
    running r;
    start_in_progmode(r, {"--signature", "1e9702"});
    // Read Signature Byte 30 xx 01 xx with distinct don't-care bytes: position 1 returns the
    // last byte of the instruction before, 2 and 3 the echoes of bytes 1 and 2, 4 the data.
    for (std::uint8_t id : {0x18, 0x1A, 0x1B, 0x1C}) {
        isp(r.port, id, 4, 0x30, 0x00, 0x00, 0x77);
        struct {
            std::uint8_t position, value;
        } cases[] = {{1, 0x3C}, {2, 0x30}, {3, 0x5A}, {4, 0x97}, {0, 0x00}};
        std::uint8_t previous_last = 0x77;
        for (const auto &c : cases) {
            std::uint8_t expected = c.position == 1 ? previous_last : c.value;
            EXPECT_EQ(isp(r.port, id, c.position, 0x30, 0x5A, 0x01, 0x3C),
                      (bytes{id, 0x00, expected, 0x00}))
                << "id " << int(id) << " position " << int(c.position);
            previous_last = 0x3C;
        }
    }
    for (std::uint8_t index = 0; index < 3; ++index) {
        const std::uint8_t signature[] = {0x1E, 0x97, 0x02};
        EXPECT_EQ(isp(r.port, 0x1B, 4, 0x30, 0x00, index, 0x00)[2], signature[index]);
    }
}

TEST(SimProgrammer, TargetOutsideProgrammingModeAnswersFF)
{
    running r;
    start(r);
    EXPECT_EQ(isp(r.port, 0x18, 4, 0x30, 0x00, 0x00, 0x00), (bytes{0x18, 0x00, 0xFF, 0x00}));
    ASSERT_EQ(enter_progmode(r.port), (bytes{0x10, 0x00}));
    EXPECT_EQ(isp(r.port, 0x18, 4, 0x30, 0x00, 0x00, 0x00)[2], 0x1E);
    EXPECT_EQ(port_exchange(r.port, {0x11, 0x01, 0x01}), (bytes{0x11, 0x00}));
    EXPECT_EQ(isp(r.port, 0x18, 4, 0x30, 0x00, 0x00, 0x00)[2], 0xFF);
}

TEST(SimProgrammer, FusesReadAndWriteThroughTheirInstructions)
{
    running r;
    start_in_progmode(r, {"--fuse-low", "c1", "--fuse-high", "0x89", "--fuse-extended", "ff"});
    struct {
        std::uint8_t read1, read2, write2, initial, written;
    } cases[] = {
        {0x50, 0x00, 0xA0, 0xC1, 0x3F},   // low
        {0x58, 0x08, 0xA8, 0x89, 0xD9},   // high
        {0x50, 0x08, 0xA4, 0xFF, 0xFD},   // extended
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isp(r.port, 0x18, 4, c.read1, c.read2, 0x00, 0x00),
                  (bytes{0x18, 0x00, c.initial, 0x00}));
        EXPECT_EQ(port_exchange(r.port, {0x17, 0xAC, c.write2, 0x00, c.written}),
                  (bytes{0x17, 0x00, 0x00}));
        wait_write_time();
        EXPECT_EQ(isp(r.port, 0x18, 4, c.read1, c.read2, 0x00, 0x00)[2], c.written);
    }
}

TEST(SimProgrammer, LockBitsAreProgrammedThroughEitherCommand)
{
    struct {
        bytes write;
        bytes write_answer;
        std::uint8_t lock;
    } cases[] = {
        // The host's way: Write Lock Bits through CMD_READ_FUSE_ISP with return position 0.
        {{0x18, 0x00, 0xAC, 0xF9, 0x00, 0x00}, {0x18, 0x00, 0x00, 0x00}, 0xC0},
        {{0x19, 0xAC, 0xE0, 0x00, 0xFC}, {0x19, 0x00, 0x00}, 0xFC},
        // Lock bits can only be programmed further: a 1 leaves a programmed bit as it is.
        {{0x19, 0xAC, 0xFF, 0x00, 0xFF}, {0x19, 0x00, 0x00}, 0xFF},
    };
    for (const auto &c : cases) {
        running r;
        start_in_progmode(r);
        EXPECT_EQ(port_exchange(r.port, c.write), c.write_answer);
        wait_write_time();
        EXPECT_EQ(isp(r.port, 0x1A, 4, 0x58, 0x00, 0x00, 0x00), (bytes{0x1A, 0x00, c.lock, 0x00}));
    }
}

TEST(SimProgrammer, OsccalReadsTheCalibrationBytes)
{
    running r;
    start_in_progmode(r);
    const std::uint8_t calibration[] = {0xA8, 0xA9, 0xAA, 0xAB};
    for (std::uint8_t index = 0; index < 4; ++index)
        EXPECT_EQ(isp(r.port, 0x1C, 4, 0x38, 0x00, index, 0x00),
                  (bytes{0x1C, 0x00, calibration[index], 0x00}));
}

TEST(SimProgrammer, SpiMultiClocksTheBytesAndReturnsTheChosenOnes)
{
    running r;
    start_in_progmode(r);
    struct {
        bytes body;
        bytes answer;
    } cases[] = {
        // All four returned bytes of Read Signature Byte 2: previous 00, echoes, data.
        {{0x1D, 4, 4, 0, 0x30, 0x00, 0x02, 0x00}, {0x1D, 0x00, 0x00, 0x30, 0x00, 0x02, 0x00}},
        {{0x1D, 4, 1, 3, 0x30, 0x00, 0x01, 0x00}, {0x1D, 0x00, 0x97, 0x00}},
        // Three bytes sent, five clocked: 00 fills in, and the data comes at position 4.
        {{0x1D, 3, 2, 3, 0x30, 0x00, 0x00}, {0x1D, 0x00, 0x1E, 0x00, 0x00}},
        {{0x1D, 0, 0, 0}, {0x1D, 0x00, 0x00}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(port_exchange(r.port, c.body), c.answer);
}

TEST(SimProgrammer, LoadAddressSetsACounterThatReadsAdvance)
{
    running s;
    bytes image = pattern(131072);
    std::string path = sim_write_file(s.sim, "image", image);
    sim_start(s.sim, {"--baud", "0", "--flash-in", path});
    ASSERT_TRUE(port_open(s.port, s.sim.pty_path));
    ASSERT_EQ(enter_progmode(s.port), (bytes{0x10, 0x00}));

    ASSERT_EQ(load_address(s.port, 0x80000010), (bytes{0x06, 0x00}));
    EXPECT_EQ(read_flash(s.port, 4), bytes(image.begin() + 0x20, image.begin() + 0x24));
    EXPECT_EQ(read_flash(s.port, 4), bytes(image.begin() + 0x24, image.begin() + 0x28));
    // An odd count ends on a low byte; the counter stays on that word.
    EXPECT_EQ(read_flash(s.port, 3), bytes(image.begin() + 0x28, image.begin() + 0x2B));
    EXPECT_EQ(read_flash(s.port, 2), bytes(image.begin() + 0x2A, image.begin() + 0x2C));
    ASSERT_EQ(load_address(s.port, 0x0000FF80), (bytes{0x06, 0x00}));
    EXPECT_EQ(read_flash(s.port, 256), bytes(image.begin() + 0x1FF00, image.end()));
}

TEST(SimProgrammer, EepromIsWrittenByteByByteAndReadBack)
{
    running r;
    start_in_progmode(r);
    ASSERT_EQ(load_address(r.port, 0x00000100), (bytes{0x06, 0x00}));
    // Word mode with value polling, Write EEPROM Memory C0, Read EEPROM Memory A0.
    bytes program{0x15, 0x00, 0x04, 0x04, 10, 0xC0, 0x00, 0xA0, 0xFF, 0xFF, 0x0F, 0x00, 0xFF, 0x5A};
    EXPECT_EQ(port_exchange(r.port, program), (bytes{0x15, 0x00}));
    // EEPROM bytes are erased as they are written: new data replaces, not ANDs.
    ASSERT_EQ(load_address(r.port, 0x00000100), (bytes{0x06, 0x00}));
    bytes again{0x15, 0x00, 0x01, 0x04, 10, 0xC0, 0x00, 0xA0, 0xFF, 0xFF, 0xF0};
    EXPECT_EQ(port_exchange(r.port, again), (bytes{0x15, 0x00}));
    ASSERT_EQ(load_address(r.port, 0x000000FF), (bytes{0x06, 0x00}));
    EXPECT_EQ(port_exchange(r.port, {0x16, 0x00, 0x06, 0xA0}),
              (bytes{0x16, 0x00, 0xFF, 0xF0, 0x00, 0xFF, 0x5A, 0xFF, 0x00}));
    // The single-byte instruction reaches the same memory.
    EXPECT_EQ(isp(r.port, 0x18, 4, 0xA0, 0x01, 0x03, 0x00)[2], 0x5A);
}

TEST(SimProgrammer, TooShortBodiesAndOversizedCountsFail)
{
    running r;
    start_in_progmode(r);
    const bytes cases[] = {
        {0x02, 0x98},
        {0x03},
        {0x06, 0x00, 0x00, 0x01},
        {0x10, 0xC8, 0x64, 0x19, 0x20, 0x00, 0x53, 0x03, 0xAC, 0x53, 0x00},
        {0x11, 0x01},
        {0x12, 0x96, 0x00, 0xAC, 0x80, 0x00},
        {0x13, 0x00, 0x04, 0xA1, 10, 0x40, 0x4C, 0x20, 0xFF, 0x00, 0x01, 0x02, 0x03},
        {0x14, 0x00, 0x02},
        {0x14, 0x01, 0x01, 0x20},
        {0x16, 0x01, 0x01, 0xA0},
        {0x17, 0xAC, 0xA0, 0x00},
        {0x18, 0x04, 0x50, 0x00, 0x00},
        {0x1D, 0x04, 0x00, 0x00, 0x30, 0x00},
    };
    for (const bytes &body : cases)
        EXPECT_EQ(port_exchange(r.port, body), (bytes{body[0], 0xC0})) << int(body[0]);
}
