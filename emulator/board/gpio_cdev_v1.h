// Line events of version 1 of the GPIO character device's interface
// (GPIO_GET_LINEEVENT_IOCTL), as the kernel answers them: one input line
// per request, its edges read as struct gpioevent_data, its level through
// GPIOHANDLE_GET_LINE_VALUES_IOCTL. The request itself is one of the
// dispatcher's (gpio_cdev.cpp), made from the version 2 request these
// functions build, so that its edges and their stamps (the monotonic
// clock, as the kernel's since 5.7) are those of version 2's events.
// Also the version 1 request flags in version 2's terms, which line
// handles share.
#pragma once

#include <linux/gpio.h>

#include <cstdint>

namespace emuboard::cdev::v1 {

// The events a line event keeps (the kernel's fifo of 16): when it is full,
// a new event is lost (version 2 drops the oldest instead).
inline constexpr std::uint32_t kEventsKept = 16;

// Version 1 request flags (GPIOHANDLE_REQUEST_*) as version 2 line flags;
// the mask of those known.
std::uint64_t v2_flags(std::uint32_t v1);
std::uint32_t known_request_flags();

// Reads the program's gpioevent_request at `arg` into `event` and the
// version 2 request for its line into `request`: 0, or -1 with errno as the
// kernel refuses it (EFAULT, EINVAL for a line beyond `lines`, an unknown
// flag, an output, open-drain or open-source line, or two biases).
int event_request(void *arg, std::uint32_t lines, gpioevent_request &event,
                  gpio_v2_line_request &request);

// Gives the program its new descriptor in the request at `arg`; false when
// it cannot be written (EFAULT).
bool publish(void *arg, gpioevent_request &event, int fd);

// An edge event as version 1 reads it.
gpioevent_data event_data(const gpio_v2_line_event &e);

// The ioctls of a line event: GPIOHANDLE_GET_LINE_VALUES_IOCTL gives the
// line's logical `level` in values[0]; any other request is EINVAL.
int event_ioctl(unsigned long request, void *arg, int level);

} // namespace emuboard::cdev::v1
