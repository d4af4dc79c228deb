#include "fake_bus.h"

#include "DEV_Config.h"

#include <iomanip>

namespace fakebus {

std::ostream &operator<<(std::ostream &os, const Op &op) {
    const auto flags = os.flags();
    os << '{' << static_cast<char>(op.kind) << ',';
    if (op.kind == Kind::Delay) {
        os << std::dec << op.arg;
    } else {
        os << "0x" << std::hex << std::setw(2) << std::setfill('0') << op.arg;
        if (op.kind == Kind::Write)
            os << ",0x" << std::setw(2) << op.value;
    }
    os << '}';
    os.flags(flags);
    return os;
}

Bus &bus() {
    static Bus b;
    return b;
}

void reset() { bus() = Bus{}; }

std::vector<Op> take() {
    std::vector<Op> out;
    out.swap(bus().ops);
    return out;
}

} // namespace fakebus

// The seam: what the driver calls in place of the layer. A register out of
// the chip's range is recorded but reaches no register (and reads as 0), so
// a wrong address shows in the list instead of corrupting memory.
extern "C" void I2C_Write_Byte(uint8_t Cmd, uint8_t value) {
    auto &b = fakebus::bus();
    b.ops.push_back(fakebus::W(Cmd, value));
    if (Cmd < b.regs.size())
        b.regs[Cmd] = value;
}

extern "C" uint8_t I2C_Read_Byte(uint8_t Cmd) {
    auto &b = fakebus::bus();
    b.ops.push_back(fakebus::R(Cmd));
    return Cmd < b.regs.size() ? b.regs[Cmd] : 0;
}

extern "C" void DEV_Delay_ms(uint32_t xms) { fakebus::bus().ops.push_back(fakebus::D(xms)); }
