// Runs a host tool as a user would and checks how it refuses bad input: the
// exit status, a message that starts with the tool's name, no crash, and a
// work directory left exactly as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tool_test {

namespace fs = std::filesystem;

struct tool_run {
    int exit_code = -1;  // -1: ended by a signal or timed out
    int signal = 0;
    bool timed_out = false;
    std::string out, err;
};

// Runs argv[0] with the arguments (no shell) in the directory cwd, with no
// standard input, and kills it after timeout_seconds.
tool_run run_tool(const std::vector<std::string>& argv, const fs::path& cwd, int timeout_seconds = 120);

// Every entry under dir (not following symbolic links): kind and contents of
// files, targets of links. Equal snapshots mean nothing was written.
using tree_snapshot = std::map<std::string, std::string>;
tree_snapshot snapshot(const fs::path& dir);

// A fresh directory, removed with all it holds at the end of the scope.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_text(const fs::path& path, const std::string& text);
void write_zeros(const fs::path& path, uint64_t size);  // sparse

// One row of a refusal table. "{dir}" in an argument stands for the row's
// scratch directory; the command runs there, so relative paths are its own.
struct refusal {
    std::string what;
    std::vector<std::string> argv;
    int exit_code;              // expected exit status (non-zero)
    std::string message_part;   // must appear in stderr
    std::function<void(const fs::path& dir)> setup = {};  // files the row starts with
};

// Runs the row and checks: the exit status, no signal, stderr starts with
// "<tool>:" (tool: the file name of argv[0]) and holds message_part, and the
// scratch directory's tree is unchanged.
void expect_refusal(const refusal& row);

}  // namespace tool_test
