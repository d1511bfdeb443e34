// The line settings the Windows port layer (serial_win32.cpp) hands to SetCommState, made
// apart from the call so that a test can check every field: 115200 baud, 8N1, binary, no flow
// control either way, RTS raised, and no read or write cut off by a line error. Only these
// change; DTR handling, the XON/XOFF limits and characters, the error and event characters
// and the reserved bits stay as the system had them.
#pragma once

#include <windows.h>

inline DCB serial_line_dcb(const DCB &found)
{
    DCB line = found;
    line.BaudRate = CBR_115200;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    line.fBinary = 1;
    line.fParity = 0;
    line.fOutxCtsFlow = 0;
    line.fOutxDsrFlow = 0;
    line.fOutX = 0;
    line.fInX = 0;
    line.fNull = 0;
    line.fRtsControl = RTS_CONTROL_ENABLE;
    line.fAbortOnError = 0;
    return line;
}
