// The layer's pins on a GPIO character device: the table of held lines
// behind DEV_GPIO_Mode, DEV_Digital_Write and DEV_Digital_Read once a chip
// is selected. Internal to the layer: not installed.
#pragma once

#include <cstdint>

namespace devconfig {

// True when a chip is selected (by DEV_GPIO_Use_Chip or, at the first pin
// call, by DEV_GPIO_CHIP in the environment).
bool chip_selected();

// The pin calls on the selected chip; results as DEV_GPIO_Request,
// DEV_Digital_Write (0 or -errno) and DEV_Digital_Read (0, 1 or -errno).
int chip_mode(std::uint16_t offset, std::uint16_t mode);
int chip_write(std::uint16_t offset, std::uint8_t value);
int chip_read(std::uint16_t offset);

// Releases every held line and closes the chip. Async-signal-safe (close
// only), so DEV_ModuleExit may run it from a signal handler.
void release_chip_lines();

} // namespace devconfig
