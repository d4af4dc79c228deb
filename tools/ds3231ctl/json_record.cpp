/*
 * Collects values in an ordered JSON document and prints it on one line, with chosen numbers at a
 * fixed count of decimals. The document cannot hold a number's decimals, so they are kept beside
 * it in a list keyed by JSON pointer. Adding a record to another copies its values and its list,
 * each pointer prefixed with its new place. Printing walks the document, builds the same pointers
 * on the way down and looks up each float.
 */
#include "json_record.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

namespace ds3231ctl {

namespace {

using Json = nlohmann::ordered_json;

// The JSON pointer step for a key: "/" and the key, ~ as ~0 and / as ~1.
std::string pointer_to(std::string_view key) {
    // The key "a/b" becomes "/a~1b"; unescaped, it would be taken for the key "b" inside "a".
    std::string p = "/";
    for (const char c : key) {
        if (c == '~')
            p += "~0";
        else if (c == '/')
            p += "~1";
        else
            p += c;
    }
    return p;
}

// Whether the pointer p is `at` or lies inside it.
bool within(const std::string &p, const std::string &at) {
    // The added slash keeps "/alarm10" from counting as inside "/alarm1".
    return p == at || p.rfind(at + "/", 0) == 0;
}

class Printer {
public:
    explicit Printer(const std::vector<std::pair<std::string, int>> &decimals)
        : decimals_(decimals) {}

    void value(const Json &j, const std::string &at) {
        switch (j.type()) {
        case Json::value_t::object: {
            out_ += '{';
            bool first = true;
            for (const auto &[key, inner] : j.items()) {
                if (!first)
                    out_ += ", ";
                first = false;
                // Keys go through the same dump as string values, which quotes and escapes them.
                scalar(Json(key));
                out_ += ": ";
                value(inner, at + pointer_to(key));
            }
            out_ += '}';
            break;
        }
        case Json::value_t::array: {
            out_ += '[';
            for (std::size_t i = 0; i < j.size(); ++i) {
                if (i > 0)
                    out_ += ", ";
                value(j[i], at + "/" + std::to_string(i));
            }
            out_ += ']';
            break;
        }
        case Json::value_t::number_float:
            fixed(j.get<double>(), at);
            break;
        default:
            scalar(j);
            break;
        }
    }

    std::string take() { return std::move(out_); }

private:
    void scalar(const Json &j) { out_ += j.dump(-1, ' ', false, Json::error_handler_t::replace); }

    void fixed(double v, const std::string &at) {
        for (const auto &[pointer, places] : decimals_) {
            if (pointer == at) {
                std::array<char, 64> text{};
                const int n = std::snprintf(text.data(), text.size(), "%.*f", places, v);
                // snprintf returns the length the whole text needs, so a value such as 1e300 with
                // its 301 digits does not count as printed. It falls through to the library's own
                // number format, as does a float without an entry.
                if (n > 0 && static_cast<std::size_t>(n) < text.size()) {
                    out_.append(text.data(), static_cast<std::size_t>(n));
                    return;
                }
            }
        }
        scalar(Json(v));
    }

    const std::vector<std::pair<std::string, int>> &decimals_;
    std::string out_;
};

} // namespace

void JsonRecord::string(std::string_view key, std::string_view value) {
    doc_[std::string(key)] = std::string(value);
}

void JsonRecord::boolean(std::string_view key, bool value) { doc_[std::string(key)] = value; }

void JsonRecord::integer(std::string_view key, std::int64_t value) {
    doc_[std::string(key)] = value;
}

void JsonRecord::number(std::string_view key, double value, int decimals) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(value)) {
        null(key);
        return;
    }
    doc_[std::string(key)] = value;
    const std::string at = pointer_to(key);
    // The lookup takes the first match, so an older entry for this key would win over the new one.
    // Entries below the key go too, in case it held an object or array before.
    std::erase_if(decimals_, [&](const auto &d) { return within(d.first, at); });
    decimals_.emplace_back(at, decimals);
}

// Entries an earlier number left for the key may stay: only floats look them up, and the methods
// that can store a float here clear them first.
void JsonRecord::null(std::string_view key) { doc_[std::string(key)] = nullptr; }

void JsonRecord::object(std::string_view key, const JsonRecord &inner) {
    doc_[std::string(key)] = inner.doc_;
    const std::string prefix = pointer_to(key);
    std::erase_if(decimals_, [&](const auto &d) { return within(d.first, prefix); });
    for (const auto &[pointer, places] : inner.decimals_)
        decimals_.emplace_back(prefix + pointer, places);
}

void JsonRecord::array(std::string_view key, const std::vector<JsonRecord> &items) {
    // Made an array explicitly, so that no items print as [] and not as null.
    Json list = Json::array();
    const std::string prefix = pointer_to(key);
    std::erase_if(decimals_, [&](const auto &d) { return within(d.first, prefix); });
    for (std::size_t i = 0; i < items.size(); ++i) {
        list.push_back(items[i].doc_);
        // Matches the index step the printer adds: "/x" of the third item under "list" becomes
        // "/list/2/x".
        const std::string at = prefix + "/" + std::to_string(i);
        for (const auto &[pointer, places] : items[i].decimals_) {
            std::string p = at;
            p += pointer;
            decimals_.emplace_back(std::move(p), places);
        }
    }
    doc_[std::string(key)] = std::move(list);
}

std::string JsonRecord::text() const {
    // The walk starts from the empty pointer, the document's root, so top-level keys get the same
    // "/key" form the list holds.
    Printer p(decimals_);
    p.value(doc_, "");
    return p.take() + "\n";
}

} // namespace ds3231ctl
