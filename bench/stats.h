// Order statistics and formatting for the benchmark table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

namespace bench {

struct Summary {
    size_t n = 0;
    double median = 0, p99 = 0, worst = 0, best = 0, mean = 0, stddev = 0;
};

// Percentile by the nearest-rank method: p99 of 100 values is the 99th
// smallest, so the worst value and p99 differ once there are 100 or more.
inline double nearest_rank(const std::vector<double> &sorted, double p) {
    if (sorted.empty())
        return 0;
    auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    rank = std::clamp<size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

inline Summary summarize(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t mid = v.size() / 2;
    s.median = v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    s.p99 = nearest_rank(v, 99);
    s.worst = v.back();
    s.best = v.front();
    s.mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    double sq = 0;
    for (double x : v)
        sq += (x - s.mean) * (x - s.mean);
    s.stddev = v.size() > 1 ? std::sqrt(sq / static_cast<double>(v.size() - 1)) : 0;
    return s;
}

// printf into a std::string.
template <typename... Args> std::string fmt(const char *format, Args... args) {
    char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buf, sizeof buf, format, args...);
#pragma GCC diagnostic pop
    return buf;
}

// A duration in ms with a precision that suits its size.
inline std::string ms(double v) {
    if (std::fabs(v) < 10)
        return fmt("%.3f", v);
    return fmt("%.2f", v);
}

inline std::string ratio(double v) { return fmt("x%.4f", v); }

} // namespace bench
