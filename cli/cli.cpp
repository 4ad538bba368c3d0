#include "cli/cli.h"

#include <cstdio>

namespace cli {

std::optional<uint64_t> parse_number(std::string_view text) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = unsigned(c - 'A' + 10);
        else return std::nullopt;
        if (value > (UINT64_MAX - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

namespace {

std::string shown(uint64_t v) {
    char text[40];
    if (v >= 0x10000) std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    else std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v));
    return text;
}

CLI::Validator range_check(uint64_t low, uint64_t high, const std::string& range) {
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
            const auto v = parse_number(text);
            if (!v) return "'" + text + "' is not a number (write it in decimal, or in hex with 0x)";
            if (*v < low || *v > high) return text + " is out of range: give " + range;
            text = std::to_string(*v);
            return {};
        },
        "NUMBER " + range, "number");
}

}  // namespace

CLI::Validator number_in(uint64_t low, uint64_t high) { return range_check(low, high, shown(low) + " to " + shown(high)); }

CLI::Validator count_in(uint64_t low, uint64_t high) {
    return range_check(low, high, std::to_string(low) + " to " + std::to_string(high));
}

std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", app.get_name().c_str(), e.what(),
                     app.get_name().c_str());
        return 2;
    }
    return std::nullopt;
}

}  // namespace cli
