// One JSON object, the record a command prints with --json: keys in the
// order they were added, nested objects, numbers with a fixed count of
// decimals (23.25, 19.50). Printed on one line as
// `{"time": "...", "lost_power": false}`. Built on nlohmann-json without
// exceptions (JSON_NOEXCEPTION): nothing here can throw, and texts that are
// not UTF-8 print with U+FFFD in place of the bad bytes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ds3231ctl {

class JsonRecord {
public:
    void string(std::string_view key, std::string_view value);
    void boolean(std::string_view key, bool value);
    void integer(std::string_view key, std::int64_t value);
    // A number printed with `decimals` digits after the point; null when
    // it is not finite.
    void number(std::string_view key, double value, int decimals);
    void null(std::string_view key);
    // `inner` as the value of `key`.
    void object(std::string_view key, const JsonRecord &inner);
    // The objects `items`, in order, as an array, the value of `key`.
    void array(std::string_view key, const std::vector<JsonRecord> &items);

    const nlohmann::ordered_json &json() const { return doc_; }
    // The record on one line, with a line feed.
    std::string text() const;

private:
    nlohmann::ordered_json doc_ = nlohmann::ordered_json::object();
    // The numbers with fixed decimals, by their JSON pointer ("/alarm1/x").
    std::vector<std::pair<std::string, int>> decimals_;
};

} // namespace ds3231ctl
