// ./run's command line: its refusals come before anything is built, so these
// rows run in a moment; the kernel is the caller's file, never the project's.
#include <gtest/gtest.h>

#include "image_tool_fixtures.h"

namespace {

using namespace tool_test;
using namespace image_tool_test;

TEST(RunRefuses, BadCommandLines) {
    std::vector<refusal> rows = {
        {"file name that looks like an option", {run_script, "-k.bin"}, 2,
         "unknown option -k.bin (a kernel file whose name starts with '-' can be given as ./-k.bin)",
         [](const fs::path& dir) { write_text(dir / "-k.bin", "kernel"); }},
        {"unknown option", {run_script, "--fast", "k.bin"}, 2, "unknown option --fast",
         [](const fs::path& dir) { write_text(dir / "k.bin", "kernel"); }},
        {"two kernels", {run_script, "a.bin", "b.bin"}, 2, "give one KERNEL (options for the board go after --)",
         [](const fs::path& dir) {
             write_text(dir / "a.bin", "kernel");
             write_text(dir / "b.bin", "kernel");
         }},
        // Relative to the caller, in a fresh temporary directory: the project
        // has a README.md, this directory has none.
        {"a name that only the project has", {run_script, "README.md"}, 1, "/README.md does not exist"},
        {"missing", {run_script, "k.bin"}, 1, "/k.bin does not exist"},
        {"a dangling symbolic link", {run_script, "link"}, 1, "/link does not exist",
         [](const fs::path& dir) { fs::create_symlink("gone", dir / "link"); }},
        {"a directory", {run_script, "d"}, 1, "/d is not a regular file",
         [](const fs::path& dir) { fs::create_directory(dir / "d"); }},
        {"a FIFO", {run_script, "fifo"}, 1, "/fifo is not a regular file",
         [](const fs::path& dir) { make_fifo(dir / "fifo"); }},
        {"a device", {run_script, "/dev/zero"}, 1, "kernel /dev/zero is not a regular file"},
        {"empty", {run_script, "e.bin"}, 1, "/e.bin is empty",
         [](const fs::path& dir) { write_text(dir / "e.bin", ""); }},
    };
    if (!running_as_root())
        rows.push_back({"unreadable", {run_script, "secret.bin"}, 1, "/secret.bin is not readable",
                        [](const fs::path& dir) { make_unreadable(dir / "secret.bin"); }});
    for (const auto& row : rows) expect_refusal(row);
}

TEST(Run, HelpPrintsUsageAndBuildsNothing) {
    for (const char* help : {"--help", "-h"}) {
        scratch_dir dir;
        const tool_run r = run_tool({run_script, help}, dir.path(), 10);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("usage: ./run [KERNEL] [-- BOARD_OPTIONS...]")) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(snapshot(dir.path()).empty());
    }
}

}  // namespace
