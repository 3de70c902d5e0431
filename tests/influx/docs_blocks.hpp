// The `influx:` configurations of docs/influx.md, in their order, so that
// the tests load what the documentation shows.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace k418::test {

inline std::vector<std::string> influx_doc_blocks() {
    std::ifstream f(std::string(K418_SOURCE_DIR) + "/docs/influx.md");
    std::vector<std::string> blocks;
    std::string line, cur;
    bool in = false;
    while (std::getline(f, line)) {
        if (!in && line == "```yaml") {
            in = true;
            cur.clear();
        } else if (in && line == "```") {
            in = false;
            if (cur.rfind("influx:", 0) == 0) blocks.push_back(cur);
        } else if (in) {
            cur += line + "\n";
        }
    }
    return blocks;
}

}  // namespace k418::test
