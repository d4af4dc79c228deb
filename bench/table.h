// The benchmark's table: figure, measured value, the anchor measured in the
// same run, and their ratio; printed as Markdown.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Row {
    std::string figure, measured, anchor, ratio;
};

class Table {
public:
    void section(const std::string &title) { rows_.push_back({"**" + title + "**", "", "", ""}); }
    void add(Row r) { rows_.push_back(std::move(r)); }
    void print() const {
        std::printf("| Figure | Measured | Anchor (same run) | Ratio |\n");
        std::printf("|---|---|---|---|\n");
        for (const auto &r : rows_)
            std::printf("| %s | %s | %s | %s |\n", r.figure.c_str(), r.measured.c_str(),
                        r.anchor.c_str(), r.ratio.c_str());
        std::fflush(stdout);
    }

private:
    std::vector<Row> rows_;
};

} // namespace bench
