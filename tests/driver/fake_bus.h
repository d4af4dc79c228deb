// A fake of the layer's I2C byte transfers and delay: a register file of
// the chip's 0x13 registers, and the ordered list of every transfer made.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

namespace fakebus {

enum class Kind : char { Write = 'W', Read = 'R', Delay = 'D' };

struct Op {
    Kind kind;
    unsigned arg;       // register for W and R, milliseconds for D
    unsigned value = 0; // byte written for W; unused otherwise

    bool operator==(const Op &) const = default;
};

inline Op W(unsigned reg, unsigned value) { return {Kind::Write, reg, value}; }
inline Op R(unsigned reg) { return {Kind::Read, reg, 0}; }
inline Op D(unsigned ms) { return {Kind::Delay, ms, 0}; }

std::ostream &operator<<(std::ostream &os, const Op &op);

struct Bus {
    std::array<std::uint8_t, 0x13> regs{};
    std::vector<Op> ops;
};

// The one fake bus the driver's transfers reach.
Bus &bus();

// Fresh registers (all zero) and an empty list.
void reset();

// The transfers made since the last take (or reset), and clears the list.
std::vector<Op> take();

} // namespace fakebus
