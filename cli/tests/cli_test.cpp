#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ParseNumber, AcceptsDecimalAndHexOnly) {
    struct row {
        const char* text;
        std::optional<uint64_t> value;
    };
    const row rows[] = {
        {"0", 0},
        {"7", 7},
        {"4096", 4096},
        {"0x0", 0},
        {"0x1f", 31},
        {"0X1F", 31},
        {"0x80060000", 0x80060000},
        {"18446744073709551615", UINT64_MAX},
        {"0xffffffffffffffff", UINT64_MAX},
        {"18446744073709551616", std::nullopt},  // one past 64 bits
        {"0x10000000000000000", std::nullopt},
        {"010", std::nullopt},  // octal to some, decimal to others
        {"00", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1k", std::nullopt},
        {"0x1g", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const row& r : rows) EXPECT_EQ(cli::parse_number(r.text), r.value) << "'" << r.text << "'";
}

TEST(Grouped, CommasEveryThreeDigits) {
    EXPECT_EQ(cli::grouped(0), "0");
    EXPECT_EQ(cli::grouped(999), "999");
    EXPECT_EQ(cli::grouped(1000), "1,000");
    EXPECT_EQ(cli::grouped(103188), "103,188");
    EXPECT_EQ(cli::grouped(1234567), "1,234,567");
    EXPECT_EQ(cli::grouped(UINT64_MAX), "18,446,744,073,709,551,615");
}

struct outcome {
    std::optional<int> status;
    uint32_t value;
    std::string err;
};

outcome parse_with_range(std::vector<std::string> args) {
    CLI::App app("test tool", "tool");
    uint32_t value = 5;
    cli::add_number(app, "--value", value, 1, 0x100, "a number");
    uint32_t noted = 0;
    cli::add_number(app, "--noted", noted, 0, 4, "a number with a limit of its own", "why 4");
    args.insert(args.begin(), "tool");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const auto status = cli::parse(app, int(argv.size()), argv.data());
    testing::internal::GetCapturedStdout();
    return {status, value, testing::internal::GetCapturedStderr()};
}

TEST(CliParse, RangeAndMessages) {
    struct row {
        std::vector<std::string> args;
        std::optional<int> status;
        uint32_t value;
        const char* message_part;
    };
    const row rows[] = {
        {{}, std::nullopt, 5, ""},
        {{"--value", "1"}, std::nullopt, 1, ""},
        {{"--value", "0x100"}, std::nullopt, 256, ""},
        {{"--value=42"}, std::nullopt, 42, ""},
        {{"--value", "0"}, 2, 5, "tool: --value: 0 is out of range: give 1 to 256"},
        {{"--value", "257"}, 2, 5, "out of range"},
        // Beyond the variable's width: refused, never truncated.
        {{"--value", "0x100000001"}, 2, 5, "out of range"},
        {{"--value", "010"}, 2, 5, "is not a number"},
        {{"--value", "-1"}, 2, 5, "tool: "},
        {{"--value"}, 2, 5, "tool: "},
        {{"--other"}, 2, 5, "tool: unknown option --other"},
        // A file name that looks like an option is named as one, with the way out.
        {{"-k.bin"}, 2, 5, "tool: unknown option -k.bin (a file name that starts with '-' goes after --)"},
        {{"--value", "-1"}, 2, 5, "tool: --value: '-1' is not a number"},
        {{"--help"}, 0, 5, ""},
        {{"--noted", "5"}, 2, 5, "tool: --noted: 5 is out of range: give 0 to 4 (why 4)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        const outcome o = parse_with_range(r.args);
        EXPECT_EQ(o.status, r.status) << o.err;
        EXPECT_EQ(o.value, r.value);
        EXPECT_NE(o.err.find(r.message_part), std::string::npos) << o.err;
        if (r.status == 2) {
            EXPECT_NE(o.err.find("--help"), std::string::npos);
        }
    }
}

TEST(CliParse, CountsShowTheirRangeInDecimal) {
    CLI::App app("test tool", "tool");
    uint64_t count = 1;
    cli::add_count(app, "--count", count, 1, 100'000'000, "a count");
    for (const char* given : {"0", "100000001"}) {
        std::string name = "tool", option = "--count", value = given;
        char* argv[] = {name.data(), option.data(), value.data()};
        testing::internal::CaptureStderr();
        EXPECT_EQ(cli::parse(app, 3, argv), 2);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("is out of range: give 1 to 100000000"), std::string::npos) << err;
    }
    std::string name = "tool", option = "--count", value = "0x10";
    char* argv[] = {name.data(), option.data(), value.data()};
    EXPECT_EQ(cli::parse(app, 3, argv), std::nullopt);
    EXPECT_EQ(count, 16u);  // hex is still accepted
}

}  // namespace
