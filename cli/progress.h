// Shows that a long step is working: on a terminal, a line on stderr that
// names the step and how far it got, rewritten in place, from one second after
// the start. Off a terminal (logs, tests, pipes) it prints nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace cli {

class progress {
public:
    // tool: the tool's name; step: what is being done ("packing k.bin").
    progress(std::string tool, std::string step);
    ~progress();  // clears the line if one was shown
    progress(const progress&) = delete;
    progress& operator=(const progress&) = delete;

    // done of total units (bytes); cheap enough to call often.
    void update(uint64_t done, uint64_t total);

private:
    std::string tool_, step_;
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace cli
