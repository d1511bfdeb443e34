// The settings the Windows port layer hands to SetCommState, from whatever settings the line
// had: every field the port layer sets has its one value, every other field is as found.
#include "link/platform/serial_dcb.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct found_case_t {
    const char *name;
    unsigned char fill;   // every byte of the DCB found, its length apart
};

void PrintTo(const found_case_t &c, std::ostream *out)
{
    *out << c.name;
}

class serial_dcb_test : public testing::TestWithParam<found_case_t> {};

// All bits clear and all bits set: a field left as found shows in one of the two.
TEST_P(serial_dcb_test, sets_its_fields_and_keeps_the_rest)
{
    DCB found;
    std::memset(&found, GetParam().fill, sizeof found);
    found.DCBlength = sizeof found;
    const DCB line = serial_line_dcb(found);

    EXPECT_EQ(line.BaudRate, DWORD{CBR_115200});
    EXPECT_EQ(line.ByteSize, 8);
    EXPECT_EQ(line.Parity, NOPARITY);
    EXPECT_EQ(line.StopBits, ONESTOPBIT);
    EXPECT_EQ(+line.fBinary, 1u);
    EXPECT_EQ(+line.fParity, 0u) << "no parity check";
    // No flow control: neither CTS nor DSR holds the output back, no XON/XOFF either way.
    EXPECT_EQ(+line.fOutxCtsFlow, 0u);
    EXPECT_EQ(+line.fOutxDsrFlow, 0u);
    EXPECT_EQ(+line.fOutX, 0u);
    EXPECT_EQ(+line.fInX, 0u);
    EXPECT_EQ(+line.fNull, 0u) << "a zero byte of an answer is kept";
    EXPECT_EQ(+line.fRtsControl, unsigned{RTS_CONTROL_ENABLE}) << "RTS raised, as on Linux";
    EXPECT_EQ(+line.fAbortOnError, 0u) << "a line error does not cut off the reads and writes";

    EXPECT_EQ(line.DCBlength, found.DCBlength);
    EXPECT_EQ(+line.fDtrControl, +found.fDtrControl);
    EXPECT_EQ(+line.fDsrSensitivity, +found.fDsrSensitivity);
    EXPECT_EQ(+line.fTXContinueOnXoff, +found.fTXContinueOnXoff);
    EXPECT_EQ(+line.fErrorChar, +found.fErrorChar);
    EXPECT_EQ(+line.fDummy2, +found.fDummy2);
    EXPECT_EQ(line.wReserved, found.wReserved);
    EXPECT_EQ(line.XonLim, found.XonLim);
    EXPECT_EQ(line.XoffLim, found.XoffLim);
    EXPECT_EQ(line.XonChar, found.XonChar);
    EXPECT_EQ(line.XoffChar, found.XoffChar);
    EXPECT_EQ(line.ErrorChar, found.ErrorChar);
    EXPECT_EQ(line.EofChar, found.EofChar);
    EXPECT_EQ(line.EvtChar, found.EvtChar);
    EXPECT_EQ(line.wReserved1, found.wReserved1);
}

const found_case_t found_cases[] = {
    {"all_clear", 0x00},
    {"all_set", 0xFF},
};

INSTANTIATE_TEST_SUITE_P(SerialDcb, serial_dcb_test, testing::ValuesIn(found_cases),
                         [](const testing::TestParamInfo<found_case_t> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
