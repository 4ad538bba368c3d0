// Command-line handling shared by the host tools: CLI11 for the options, one
// number format (decimal, or hex with 0x; no octal, no sign), range checks,
// and messages that start with the tool's name.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// Decimal digits, or 0x / 0X and hex digits. A decimal number with a leading
// zero is refused rather than read as octal or as decimal: 010 is ambiguous.
std::optional<uint64_t> parse_number(std::string_view text);

// A CLI11 check that a value is a number of that format within [low, high];
// it rewrites the value as plain decimal for CLI11's own conversion. A value
// out of range is refused with the range and, when given, the note in
// parentheses (for a limit that the range alone does not explain).
CLI::Validator number_in(uint64_t low, uint64_t high, const std::string& note = {});

// Adds an option holding a number within [low, high].
template <class T>
CLI::Option* add_number(CLI::App& app, const std::string& name, T& value, uint64_t low, uint64_t high,
                        const std::string& description, const std::string& note = {}) {
    return app.add_option(name, value, description)->transform(number_in(low, high, note))->capture_default_str();
}

// The same for a count (instructions, variants): its range is shown in
// decimal, however large.
CLI::Validator count_in(uint64_t low, uint64_t high);

template <class T>
CLI::Option* add_count(CLI::App& app, const std::string& name, T& value, uint64_t low, uint64_t high,
                       const std::string& description) {
    return app.add_option(name, value, description)->transform(count_in(low, high))->capture_default_str();
}

// 1234567 -> "1,234,567": counts and sizes in the tools' messages.
std::string grouped(uint64_t value);

// Parses the command line. On --help prints the help to stdout and returns 0;
// on bad usage prints "NAME: what is wrong" and a pointer to --help to stderr
// and returns 2; otherwise returns nothing and the caller goes on.
std::optional<int> parse(CLI::App& app, int argc, char** argv);

}  // namespace cli
