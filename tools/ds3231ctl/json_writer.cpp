/*
 * Appends JSON text straight into the fixed buffer, with every piece passing through raw(), which
 * does the bounds check. key() places the commas from first_, while depth_ counts open braces so
 * that finish() can close what the caller left open. Call finish() once, last; its view points
 * into the writer's own buffer.
 */
#include "json_writer.h"

#include <cmath>
#include <cstdio>

namespace ds3231ctl {

JsonWriter::JsonWriter() { raw("{"); }

void JsonWriter::raw(std::string_view text) {
    // Failure is sticky: without it, a short piece could still fit after a longer one was dropped
    // and leave malformed JSON.
    if (!ok_ || len_ + text.size() >= buf_.size()) {
        ok_ = false;
        return;
    }
    for (const char c : text)
        buf_[len_++] = c;
}

void JsonWriter::quoted(std::string_view text) {
    raw("\"");
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            const char esc[2] = {'\\', c};
            raw(std::string_view(esc, 2));
        } else if (u < 0x20) {
            std::array<char, 8> esc{};
            std::snprintf(esc.data(), esc.size(), "\\u%04x", u);
            raw(esc.data());
        } else {
            raw(std::string_view(&c, 1));
        }
    }
    raw("\"");
}

void JsonWriter::key(std::string_view k) {
    if (!first_)
        raw(", ");
    first_ = false;
    quoted(k);
    raw(": ");
}

void JsonWriter::string(std::string_view k, std::string_view value) {
    key(k);
    quoted(value);
}

void JsonWriter::boolean(std::string_view k, bool value) {
    key(k);
    raw(value ? "true" : "false");
}

void JsonWriter::integer(std::string_view k, std::int64_t value) {
    key(k);
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "%lld", static_cast<long long>(value));
    raw(text.data());
}

void JsonWriter::number(std::string_view k, double value, int decimals) {
    if (!std::isfinite(value)) {
        null(k);
        return;
    }
    key(k);
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
    raw(text.data());
}

void JsonWriter::null(std::string_view k) {
    key(k);
    raw("null");
}

void JsonWriter::begin_object(std::string_view k) {
    key(k);
    raw("{");
    ++depth_;
    first_ = true;
}

void JsonWriter::end_object() {
    // Depth 1 is the outermost object, whose brace is left to finish(), so a surplus call cannot
    // close it early.
    if (depth_ > 1) {
        raw("}");
        --depth_;
    }
    // The object just closed counts as a member of its parent, so the next key needs a comma.
    first_ = false;
}

std::string_view JsonWriter::finish() {
    while (depth_ > 1)
        end_object();
    raw("}\n");
    depth_ = 0;
    if (!ok_)
        return {};
    return {buf_.data(), len_};
}

} // namespace ds3231ctl
