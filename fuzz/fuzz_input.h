// Reads a fuzzer's input as a stream of values; past its end every byte
// reads as 0, so a short input still drives a whole sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    std::uint8_t byte() {
        if (left_ == 0)
            return 0;
        --left_;
        return *data_++;
    }
    // Big-endian, high byte first.
    std::uint16_t word() {
        const std::uint16_t high = byte();
        return static_cast<std::uint16_t>((high << 8) | byte());
    }
    std::int32_t number() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | byte();
        return static_cast<std::int32_t>(v);
    }
    // A length byte (modulo max + 1), then that many bytes.
    std::string bytes(std::size_t max) {
        const std::size_t n = byte() % (max + 1);
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s.push_back(static_cast<char>(byte()));
        return s;
    }

private:
    const std::uint8_t *data_;
    std::size_t left_;
};

} // namespace fuzzing
