#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

namespace cli {

progress::progress(std::string tool, std::string step)
    : tool_(std::move(tool)),
      step_(std::move(step)),
      terminal_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

progress::~progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
}

void progress::update(uint64_t done, uint64_t total) {
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < std::chrono::seconds(1) || (shown_ && now - last_ < std::chrono::milliseconds(200))) return;
    last_ = now;
    shown_ = true;
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    std::fprintf(stderr, "\r\033[K%s: %s: %u %% (%lld s)", tool_.c_str(), step_.c_str(), percent,
                 static_cast<long long>(seconds));
    std::fflush(stderr);
}

}  // namespace cli
