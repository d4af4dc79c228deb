// The board tests' reading of a probe's output (sqw_probe, a transcript):
// each line as its words.
#pragma once

#include "subprocess.h"

#include <sstream>
#include <string>
#include <vector>

namespace emuboard_test {

using Words = std::vector<std::string>;

// The lines of `text` as words; empty lines left out.
inline std::vector<Words> words_of(const std::string &text) {
    std::vector<Words> lines;
    for (const auto &line : testsupport::lines_of(text)) {
        std::istringstream in(line);
        Words w;
        for (std::string word; in >> word;)
            w.push_back(word);
        if (!w.empty())
            lines.push_back(w);
    }
    return lines;
}

} // namespace emuboard_test
