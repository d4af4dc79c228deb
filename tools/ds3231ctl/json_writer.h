// One JSON object, built in a fixed buffer: `{"time": "...", "lost_power":
// false}`. Keys and values are added in order; nested objects with
// begin_object/end_object. A text that does not fit makes the result empty
// (ok() false) rather than cut.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ds3231ctl {

class JsonWriter {
public:
    JsonWriter();
    void string(std::string_view key, std::string_view value);
    void boolean(std::string_view key, bool value);
    void integer(std::string_view key, std::int64_t value);
    // A number with `decimals` digits after the point (23.25).
    void number(std::string_view key, double value, int decimals);
    void null(std::string_view key);
    void begin_object(std::string_view key);
    void end_object();

    bool ok() const { return ok_; }
    // The object with its closing brace and a line feed.
    std::string_view finish();

private:
    void key(std::string_view k);
    void raw(std::string_view text);
    void quoted(std::string_view text);

    std::array<char, 4096> buf_{};
    std::size_t len_ = 0;
    int depth_ = 1;
    bool first_ = true;
    bool ok_ = true;
};

} // namespace ds3231ctl
