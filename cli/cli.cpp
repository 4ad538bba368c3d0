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

std::string grouped(uint64_t value) {
    std::string digits = std::to_string(value), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

namespace {

std::string shown(uint64_t v) {
    char text[40];
    if (v >= 0x10000) std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    else std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v));
    return text;
}

CLI::Validator range_check(uint64_t low, uint64_t high, const std::string& range, const std::string& note) {
    const std::string refusal = range + (note.empty() ? "" : " (" + note + ")");
    return CLI::Validator(
        [low, high, refusal](std::string& text) -> std::string {
            const auto v = parse_number(text);
            if (!v) return "'" + text + "' is not a number (write it in decimal, or in hex with 0x)";
            if (*v < low || *v > high) return text + " is out of range: give " + refusal;
            text = std::to_string(*v);
            return {};
        },
        "NUMBER " + range, "number");
}

}  // namespace

CLI::Validator number_in(uint64_t low, uint64_t high, const std::string& note) {
    return range_check(low, high, shown(low) + " to " + shown(high), note);
}

CLI::Validator count_in(uint64_t low, uint64_t high) {
    return range_check(low, high, std::to_string(low) + " to " + std::to_string(high), {});
}

namespace {

// The first argument before "--" that looks like an option but is none of
// app's; CLI11 may report such an argument only as a missing positional.
std::optional<std::string> unknown_option(CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') continue;
        const std::string name(arg.substr(0, arg.find('=')));
        const CLI::Option* option = app.get_option_no_throw(name);
        if (option == nullptr) return std::string(arg);
        // The option's value, whatever it looks like, is the option's to judge.
        if (name.size() == arg.size() && option->get_type_size_max() > 0) ++i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    const char* name = app.get_name().c_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        if (const auto option = unknown_option(app, argc, argv))
            std::fprintf(stderr, "%s: unknown option %s (a file name that starts with '-' goes after --)\n", name,
                         option->c_str());
        else
            std::fprintf(stderr, "%s: %s\n", name, e.what());
        std::fprintf(stderr, "Run '%s --help' for the options.\n", name);
        return 2;
    }
    return std::nullopt;
}

}  // namespace cli
