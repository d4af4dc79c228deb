/*
 * Translates line-event structures between the two versions of the interface, in both directions.
 * event_request checks the program's structure and builds the version 2 request from it; publish
 * later writes that same structure back with the descriptor filled in, so the caller keeps it
 * between the two calls. Nothing is stored here: the functions work on their arguments and one
 * constant table.
 */
#include "gpio_cdev_v1.h"

#include "board.h"
#include "user_memory.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace emuboard::cdev::v1 {

namespace {

struct Flag {
    std::uint32_t v1;
    std::uint64_t v2;
};
constexpr std::array<Flag, 8> kRequestFlags{{
    {GPIOHANDLE_REQUEST_INPUT, GPIO_V2_LINE_FLAG_INPUT},
    {GPIOHANDLE_REQUEST_OUTPUT, GPIO_V2_LINE_FLAG_OUTPUT},
    {GPIOHANDLE_REQUEST_ACTIVE_LOW, GPIO_V2_LINE_FLAG_ACTIVE_LOW},
    {GPIOHANDLE_REQUEST_OPEN_DRAIN, GPIO_V2_LINE_FLAG_OPEN_DRAIN},
    {GPIOHANDLE_REQUEST_OPEN_SOURCE, GPIO_V2_LINE_FLAG_OPEN_SOURCE},
    {GPIOHANDLE_REQUEST_BIAS_PULL_UP, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
    {GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
    {GPIOHANDLE_REQUEST_BIAS_DISABLE, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
}};

constexpr std::uint32_t kBiases = GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                  GPIOHANDLE_REQUEST_BIAS_PULL_DOWN |
                                  GPIOHANDLE_REQUEST_BIAS_DISABLE;
constexpr std::uint32_t kOutputs =
    GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE;

} // namespace

std::uint64_t v2_flags(std::uint32_t v1) {
    std::uint64_t f = 0;
    // Bits without a row in the table are dropped silently, which is why event_request checks
    // against known_request_flags before it translates.
    for (const auto &m : kRequestFlags)
        f |= (v1 & m.v1) != 0 ? m.v2 : 0;
    return f;
}

std::uint32_t known_request_flags() {
    std::uint32_t known = 0;
    for (const auto &m : kRequestFlags)
        known |= m.v1;
    return known;
}

int event_request(void *arg, std::uint32_t lines, gpioevent_request &event,
                  gpio_v2_line_request &request) {
    event = gpioevent_request{};
    if (!copy_from_user(&event, arg, sizeof event))
        return fail(EFAULT);
    if (event.lineoffset >= lines)
        return fail(EINVAL);
    const std::uint32_t handle = event.handleflags;
    // bias & (bias - 1) clears the lowest set bit, so something remains just when two biases are
    // set: 12 & 11 is 8, but 8 & 7 is 0.
    const std::uint32_t bias = handle & kBiases;
    if ((handle & ~known_request_flags()) != 0 ||
        (event.eventflags & ~static_cast<std::uint32_t>(GPIOEVENT_REQUEST_BOTH_EDGES)) != 0 ||
        (handle & kOutputs) != 0 || (bias & (bias - 1)) != 0)
        return fail(EINVAL);
    request = gpio_v2_line_request{};
    request.offsets[0] = event.lineoffset;
    request.num_lines = 1;
    std::memcpy(request.consumer, event.consumer_label, sizeof request.consumer);
    // A label that fills the whole array carries no NUL, so the last byte is given up for one.
    request.consumer[sizeof request.consumer - 1] = '\0';
    request.event_buffer_size = kEventsKept;
    // Handle flags of 0 pass the checks above, so the input flag is added here whether or not the
    // program set it.
    request.config.flags = v2_flags(handle) | GPIO_V2_LINE_FLAG_INPUT;
    if ((event.eventflags & GPIOEVENT_REQUEST_RISING_EDGE) != 0)
        request.config.flags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
    if ((event.eventflags & GPIOEVENT_REQUEST_FALLING_EDGE) != 0)
        request.config.flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
    return 0;
}

bool publish(void *arg, gpioevent_request &event, int fd) {
    event.fd = fd;
    return copy_to_user(arg, &event, sizeof event);
}

gpioevent_data event_data(const gpio_v2_line_event &e) {
    gpioevent_data d{};
    d.timestamp = e.timestamp_ns;
    // Any id other than a rising edge reads as falling.
    d.id = e.id == GPIO_V2_LINE_EVENT_RISING_EDGE ? GPIOEVENT_EVENT_RISING_EDGE
                                                  : GPIOEVENT_EVENT_FALLING_EDGE;
    return d;
}

int event_ioctl(unsigned long request, void *arg, int level) {
    if (request != GPIOHANDLE_GET_LINE_VALUES_IOCTL)
        return fail(EINVAL);
    gpiohandle_data d{};
    d.values[0] = static_cast<std::uint8_t>(level != 0 ? 1 : 0);
    return copy_to_user(arg, &d, sizeof d) ? 0 : fail(EFAULT);
}

} // namespace emuboard::cdev::v1
