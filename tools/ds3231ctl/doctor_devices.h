// The devices' side of ds3231ctl doctor (doctor_devices.cpp): reads only.
#pragma once

#include "doctor.h"

#include <string>

namespace ds3231ctl {

// Looks at this machine's buses, the chip at 0x68, the kernel's driver and
// the INT/SQW line `sqw_line` ("" for none) into `facts`.
void gather_devices(const std::string &sqw_line, DeviceFacts &facts);

} // namespace ds3231ctl
