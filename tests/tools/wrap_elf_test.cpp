// wrap-elf as a user runs it: bad operands and paths refused, nothing written.
#include <gtest/gtest.h>

#include "image/layout.h"
#include "image_tool_fixtures.h"

namespace {

using namespace tool_test;
using namespace image_tool_test;

void raw_and_old_image(const fs::path& dir) {
    write_text(dir / "loader.bin", std::string(1234, 'r'));
    write_text(dir / "boot.elf", "an earlier boot image");
}

TEST(WrapElfRefuses, BadOperands) {
    const refusal rows[] = {
        {"nothing at all", {wrap_elf}, 2, "is required", raw_and_old_image},
        {"no output", {wrap_elf, "loader.bin"}, 2, "BOOT_ELF_OUT is required", raw_and_old_image},
        {"one path too many", {wrap_elf, "loader.bin", "boot.elf", "more"}, 2, "more", raw_and_old_image},
        {"unknown option", {wrap_elf, "-x", "loader.bin", "boot.elf"}, 2, "unknown option -x", raw_and_old_image},
        {"file name that looks like an option", {wrap_elf, "loader.bin", "-boot.elf"}, 2,
         "unknown option -boot.elf (a file name that starts with '-' goes after --)", raw_and_old_image},
    };
    for (const auto& row : rows) expect_refusal(row);
}

TEST(WrapElfRefuses, BadPaths) {
    std::vector<refusal> rows = {
        {"missing raw image", {wrap_elf, "none.bin", "boot.elf"}, 1, "cannot open none.bin", raw_and_old_image},
        {"raw image is a directory", {wrap_elf, "d", "boot.elf"}, 1, "d is a directory",
         [](const fs::path& dir) {
             raw_and_old_image(dir);
             fs::create_directory(dir / "d");
         }},
        {"raw image is a FIFO", {wrap_elf, "fifo", "boot.elf"}, 1, "fifo is not a regular file",
         [](const fs::path& dir) {
             raw_and_old_image(dir);
             make_fifo(dir / "fifo");
         }},
        {"raw image is a device", {wrap_elf, "/dev/zero", "boot.elf"}, 1, "/dev/zero is not a regular file",
         raw_and_old_image},
        {"boot image one byte over the flash partition", {wrap_elf, "big.bin", "boot.elf"}, 1,
         "more than the 14155776 bytes (0xd80000) of the flash partition",
         [](const fs::path& dir) {
             raw_and_old_image(dir);
             write_zeros(dir / "big.bin", layout::flash_partition_size - 0x1000 - 412 + 1);
         }},
        {"output is a directory", {wrap_elf, "loader.bin", "d"}, 1, "d is a directory; remove it",
         [](const fs::path& dir) {
             raw_and_old_image(dir);
             fs::create_directory(dir / "d");
         }},
        {"output links out of its directory", {wrap_elf, "loader.bin", "out/boot.elf"}, 1,
         "out/boot.elf is a symbolic link",
         [](const fs::path& dir) {
             raw_and_old_image(dir);
             fs::create_directory(dir / "out");
             fs::create_symlink("../boot.elf", dir / "out/boot.elf");
         }},
        {"output is a FIFO", {wrap_elf, "loader.bin", "fifo"}, 1, "fifo is not a regular file; choose another",
         [](const fs::path& dir) {
             raw_and_old_image(dir);
             make_fifo(dir / "fifo");
         }},
        {"output is a device", {wrap_elf, "loader.bin", "/dev/null"}, 1, "/dev/null is not a regular file",
         raw_and_old_image},
        {"output under a missing directory", {wrap_elf, "loader.bin", "no/boot.elf"}, 1, "No such file or directory",
         raw_and_old_image},
        {"output is the raw image", {wrap_elf, "loader.bin", "./loader.bin"}, 1, "is the raw image itself",
         raw_and_old_image},
    };
    if (!running_as_root())
        rows.push_back({"unreadable raw image", {wrap_elf, "secret.bin", "boot.elf"}, 1, "Permission denied",
                        [](const fs::path& dir) {
                            raw_and_old_image(dir);
                            make_unreadable(dir / "secret.bin");
                        }});
    for (const auto& row : rows) expect_refusal(row);
}

TEST(WrapElf, HelpDoesNothingElse) {
    scratch_dir dir;
    raw_and_old_image(dir.path());
    const tree_snapshot before = snapshot(dir.path());
    const tool_run r = run_tool({wrap_elf, "--help", "loader.bin", "new.elf"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Usage: wrap-elf"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(dir.path()), before);
}

}  // namespace
