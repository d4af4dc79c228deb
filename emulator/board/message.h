// One message of a bus transaction, as the adapter carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emuboard {

struct Message {
    std::uint16_t addr = 0;
    bool read = false;
    std::vector<std::uint8_t> data; // bytes to send, or room for the bytes asked for
    std::size_t delivered = 0;      // bytes a read message received
};

} // namespace emuboard
