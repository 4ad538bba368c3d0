// pack-kernel as a user runs it: every kind of bad input refused with a
// message that names the tool and says what to do, and nothing written.
#include <gtest/gtest.h>

#include "image/layout.h"
#include "image_tool_fixtures.h"

namespace {

using namespace tool_test;
using namespace image_tool_test;

// A kernel and a stream from an earlier run, which no refusal may touch.
void kernel_and_old_stream(const fs::path& dir) {
    write_text(dir / "k.bin", std::string(3000, 'k'));
    write_text(dir / "old.lzma", "an earlier stream");
}

TEST(PackKernelRefuses, BadOptions) {
    const refusal rows[] = {
        {"lc over the encoder's limit names lp and its default", {pack_kernel, "--lc", "9", "k.bin", "old.lzma"}, 2,
         "--lc: 9 is out of range: give 0 to 4 (the encoder (liblzma) allows at most 4 for lc + lp; lc is 1 and lp is "
         "2 unless given)", kernel_and_old_stream},
        {"lp over 4", {pack_kernel, "--lp", "5", "k.bin", "old.lzma"}, 2, "--lp: 5 is out of range", kernel_and_old_stream},
        {"pb over 4", {pack_kernel, "--pb", "5", "k.bin", "old.lzma"}, 2, "--pb: 5 is out of range: give 0 to 4",
         kernel_and_old_stream},
        {"dictionary beyond 32 bits", {pack_kernel, "--dict", "99999999999", "k.bin", "old.lzma"}, 2,
         "--dict: 99999999999 is out of range: give 4096 to 0x60000000", kernel_and_old_stream},
        {"dictionary below 4 KiB", {pack_kernel, "--dict", "4095", "k.bin", "old.lzma"}, 2, "out of range",
         kernel_and_old_stream},
        {"octal-looking number", {pack_kernel, "--lc", "010", "k.bin", "old.lzma"}, 2, "'010' is not a number",
         kernel_and_old_stream},
        {"negative number", {pack_kernel, "--lc", "-1", "k.bin", "old.lzma"}, 2, "'-1' is not a number",
         kernel_and_old_stream},
        {"number with a unit", {pack_kernel, "--dict", "8M", "k.bin", "old.lzma"}, 2, "'8M' is not a number",
         kernel_and_old_stream},
        {"option without its value", {pack_kernel, "k.bin", "old.lzma", "--lc"}, 2, "--lc", kernel_and_old_stream},
        {"unknown long option", {pack_kernel, "--level", "9", "k.bin", "old.lzma"}, 2, "unknown option --level",
         kernel_and_old_stream},
        {"unknown short option", {pack_kernel, "-x", "k.bin", "old.lzma"}, 2, "unknown option -x", kernel_and_old_stream},
        {"file name that looks like an option", {pack_kernel, "-k.bin", "old.lzma"}, 2,
         "unknown option -k.bin (a file name that starts with '-' goes after --)", kernel_and_old_stream},
        {"no output", {pack_kernel, "k.bin"}, 2, "STREAM_OUT is required", kernel_and_old_stream},
        {"nothing at all", {pack_kernel}, 2, "is required", kernel_and_old_stream},
        {"one path too many", {pack_kernel, "k.bin", "old.lzma", "more"}, 2, "more", kernel_and_old_stream},
    };
    for (const auto& row : rows) expect_refusal(row);
}

TEST(PackKernelRefuses, SettingsTheEncoderCannotUse) {
    const refusal rows[] = {
        {"lc + lp over 4 with lp by default", {pack_kernel, "--lc", "3", "k.bin", "old.lzma"}, 1,
         "lc + lp is 5 (lc 3, lp 2 (the default)), but the encoder (liblzma) allows at most 4 for lc + lp: lower --lc "
         "or --lp", kernel_and_old_stream},
        {"lc + lp over 4 with lc by default", {pack_kernel, "--lp", "4", "k.bin", "old.lzma"}, 1,
         "lc + lp is 5 (lc 1 (the default), lp 4)", kernel_and_old_stream},
    };
    for (const auto& row : rows) expect_refusal(row);
}

TEST(PackKernelRefuses, BadKernelPaths) {
    std::vector<refusal> rows = {
        {"missing", {pack_kernel, "none.bin", "old.lzma"}, 1, "cannot open none.bin: No such file or directory",
         kernel_and_old_stream},
        {"under a missing directory", {pack_kernel, "no/k.bin", "old.lzma"}, 1, "No such file or directory",
         kernel_and_old_stream},
        {"a directory", {pack_kernel, "d", "old.lzma"}, 1, "d is a directory, not a file",
         [](const fs::path& dir) {
             kernel_and_old_stream(dir);
             fs::create_directory(dir / "d");
         }},
        {"a dangling symbolic link", {pack_kernel, "link", "old.lzma"}, 1, "No such file or directory",
         [](const fs::path& dir) {
             kernel_and_old_stream(dir);
             fs::create_symlink("gone.bin", dir / "link");
         }},
        {"a FIFO (refused without waiting for a writer)", {pack_kernel, "fifo", "old.lzma"}, 1,
         "fifo is not a regular file",
         [](const fs::path& dir) {
             kernel_and_old_stream(dir);
             make_fifo(dir / "fifo");
         }},
        {"a device that never ends", {pack_kernel, "/dev/zero", "old.lzma"}, 1, "/dev/zero is not a regular file",
         kernel_and_old_stream},
        {"one byte over the room below the link address", {pack_kernel, "big.bin", "old.lzma"}, 1,
         "is 24772609 bytes, more than the 24772608 bytes (0x017a0000) of room",
         [](const fs::path& dir) {
             kernel_and_old_stream(dir);
             write_zeros(dir / "big.bin", layout::kernel_room + 1ull);
         }},
    };
    if (!running_as_root())
        rows.push_back({"unreadable", {pack_kernel, "secret.bin", "old.lzma"}, 1, "Permission denied",
                        [](const fs::path& dir) {
                            kernel_and_old_stream(dir);
                            make_unreadable(dir / "secret.bin");
                        }});
    for (const auto& row : rows) expect_refusal(row);
}

TEST(PackKernelRefuses, BadOutputPaths) {
    std::vector<refusal> rows = {
        {"a directory", {pack_kernel, "k.bin", "d"}, 1, "d is a directory; remove it or choose another output name",
         [](const fs::path& dir) {
             kernel_and_old_stream(dir);
             fs::create_directory(dir / "d");
         }},
        {"a symbolic link out of the directory", {pack_kernel, "k.bin", "out/old.lzma"}, 1,
         "out/old.lzma is a symbolic link",
         [](const fs::path& dir) {
             kernel_and_old_stream(dir);
             fs::create_directory(dir / "out");
             fs::create_symlink("../old.lzma", dir / "out/old.lzma");
         }},
        {"a dangling symbolic link", {pack_kernel, "k.bin", "link"}, 1, "link is a symbolic link",
         [](const fs::path& dir) {
             kernel_and_old_stream(dir);
             fs::create_symlink("elsewhere/none", dir / "link");
         }},
        {"a FIFO", {pack_kernel, "k.bin", "fifo"}, 1, "fifo is not a regular file; choose another output name",
         [](const fs::path& dir) {
             kernel_and_old_stream(dir);
             make_fifo(dir / "fifo");
         }},
        {"a device", {pack_kernel, "k.bin", "/dev/null"}, 1, "/dev/null is not a regular file", kernel_and_old_stream},
        {"under a missing directory", {pack_kernel, "k.bin", "no/out.lzma"}, 1, "No such file or directory",
         kernel_and_old_stream},
        {"the kernel itself", {pack_kernel, "k.bin", "./k.bin"}, 1, "./k.bin is the kernel itself",
         kernel_and_old_stream},
        {"a name that ends in a slash", {pack_kernel, "k.bin", "d/"}, 1, "d/",
         [](const fs::path& dir) {
             kernel_and_old_stream(dir);
             fs::create_directory(dir / "d");
         }},
    };
    if (!running_as_root())
        rows.push_back({"in a directory without write permission", {pack_kernel, "k.bin", "ro/out.lzma"}, 1,
                        "Permission denied", [](const fs::path& dir) {
                            kernel_and_old_stream(dir);
                            fs::create_directory(dir / "ro");
                            fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
                        }});
    for (const auto& row : rows) expect_refusal(row);
}

// liblzma's out-of-memory code becomes a message about the dictionary.
TEST(PackKernelRefuses, DictionaryThatDoesNotFitInMemory) {
    scratch_dir dir;
    kernel_and_old_stream(dir.path());
    const tree_snapshot before = snapshot(dir.path());
    const tool_run r = run_tool(
        {"sh", "-c", "ulimit -v 400000 && exec \"$0\" --dict 0x60000000 k.bin old.lzma", pack_kernel}, dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("pack-kernel: not enough memory for dictionary 1610612736 bytes")) << r.err;
    EXPECT_NE(r.err.find("give a smaller --dict"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(PackKernel, HelpDoesNothingElse) {
    scratch_dir dir;
    kernel_and_old_stream(dir.path());
    const tree_snapshot before = snapshot(dir.path());
    for (const char* help : {"--help", "-h"}) {
        const tool_run r = run_tool({pack_kernel, help, "k.bin", "new.lzma"}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("Usage: pack-kernel"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--dict"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

// After "--" a name that starts with '-' is a file; an earlier stream is
// replaced only by the complete new one.
TEST(PackKernel, DashNamesAfterDoubleDashAndReplacingAnOldStream) {
    scratch_dir dir;
    write_text(dir / "-k.bin", std::string(3000, 'k'));
    write_text(dir / "-s.lzma", "an earlier stream");
    const tool_run r = run_tool({pack_kernel, "--", "-k.bin", "-s.lzma"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const tree_snapshot after = snapshot(dir.path());
    EXPECT_EQ(after.size(), 2u);  // no temporary file left
    ASSERT_TRUE(after.count("-s.lzma"));
    EXPECT_EQ(fs::file_size(dir / "-s.lzma") > 13, true);
    EXPECT_NE(after.at("-s.lzma"), "file 17 an earlier stream");
}

}  // namespace
