// What the benchmarks share on their command line: the payload they measure
// (a kernel file, or the synthetic payload when none is given), its sha256,
// and one way to run a tool body that reports every failure by name.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct payload_file {
    std::string name;  // the path as given, or "synthetic payload"
    std::string note;  // how it was made or where it came from
    std::vector<uint8_t> bytes;
    std::string sha256;
};

// Reads the kernel at path (a regular, non-empty file that fits the kernel
// room), or makes the synthetic payload when path is empty. Throws
// std::runtime_error saying what is wrong.
payload_file load_payload(const std::string& path);

// One line naming the payload: its name, size and sha256.
std::string describe(const payload_file& p);

std::string sha256_hex(const std::vector<uint8_t>& data);

// On a terminal, one line on stderr saying what a step of a few seconds does.
void show_step(const std::string& what);

// Parses the command line and runs body. --help prints the usage and returns
// 0 without running body; a refused option, a refused input or any other
// failure prints "<program>: <what>" on stderr and returns non-zero.
int run_tool(CLI::App& app, int argc, char** argv, const std::function<int()>& body);

}  // namespace bench
