// A small seeded generator for the simulations of the tests: the same
// numbers on every machine for a seed.
#pragma once

#include <cmath>
#include <cstdint>

namespace ds3231ctl_test {

class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    double uniform() { // [0, 1)
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<double>((state_ * 0x2545F4914F6CDD1DULL) >> 11) /
               static_cast<double>(1ULL << 53);
    }
    double symmetric() { return 2 * uniform() - 1; } // [-1, 1)
    double normal() {
        const double u = 1 - uniform();
        return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * uniform());
    }

private:
    std::uint64_t state_;
};

} // namespace ds3231ctl_test
