// fault-campaign as a user runs it: options it refuses, and a short campaign.
#include <gtest/gtest.h>

#include "refusals.h"

namespace {

using namespace tool_test;

const std::string tool = FAULT_CAMPAIGN_TOOL;

TEST(FaultCampaignRefuses, BadOptions) {
    const refusal rows[] = {
        {"no threads", {tool, "--threads", "0"}, 2, "--threads: 0 is out of range: give 1 to "},
        {"a hundred thousand threads", {tool, "--threads", "100000"}, 2, "100000 is out of range"},
        {"threads over 32 bits", {tool, "--threads", "0x100000001"}, 2, "out of range"},
        {"negative threads", {tool, "--threads", "-1"}, 2, "is not a number"},
        {"no variants", {tool, "--count", "0"}, 2, "--count: 0 is out of range: give 1 to 100000000"},
        {"count of -1", {tool, "--count", "-1"}, 2, "'-1' is not a number"},
        {"count of 2^64-1", {tool, "--count", "18446744073709551615"}, 2, "out of range"},
        {"count beyond the limit", {tool, "--count", "100000001"}, 2, "out of range"},
        {"count missing", {tool, "--count"}, 2, "--count"},
        {"seed over 64 bits", {tool, "--seed", "18446744073709551616"}, 2, "is not a number"},
        {"negative seed", {tool, "--seed", "-1"}, 2, "is not a number"},
        {"seed in octal", {tool, "--seed", "017"}, 2, "is not a number"},
        {"first in words", {tool, "--first", "ten"}, 2, "'ten' is not a number"},
        {"variants past the last index", {tool, "--first", "18446744073709551615", "--count", "2"}, 2,
         "runs past the last variant index 18446744073709551615"},
        {"unknown option", {tool, "--frob"}, 2, "--frob"},
        {"a stray argument", {tool, "variants"}, 2, "variants"},
    };
    for (const auto& row : rows) expect_refusal(row);
}

TEST(FaultCampaign, HelpPrintsUsageAndDoesNothingElse) {
    scratch_dir dir;
    const tool_run r = run_tool({tool, "--help"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Usage: fault-campaign"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--threads"), std::string::npos);
    EXPECT_EQ(r.out.find("payload:"), std::string::npos) << "the campaign ran";
    EXPECT_EQ(r.err, "");
}

TEST(FaultCampaign, ReplaysTheVariantsAskedFor) {
    scratch_dir dir;
    // More threads than variants, and the last index there is.
    const tool_run r = run_tool(
        {tool, "--first", "18446744073709551614", "--count", "2", "--threads", "4", "--list"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("variants 18446744073709551614 to 18446744073709551615, 2 threads"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("variant 18446744073709551614 ["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("variant 18446744073709551615 ["), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("variants with a violation: 0"), std::string::npos) << r.out;
}

}  // namespace
