// build-image as a user runs it: refusals of bad options, kernels, streams and
// output directories, each leaving an earlier good image byte for byte as it
// was; and what a good build gives.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "image/layout.h"
#include "image_tool_fixtures.h"

namespace {

using namespace tool_test;
using namespace image_tool_test;

// k.bin, and its good image in out/ from an earlier build.
void good_image(const fs::path& dir) {
    copy_default_kernel(dir / "k.bin");
    const tool_run r = run_tool({build_image, "k.bin", "out"}, dir);
    // Throws because the rows are about what a refusal does to an earlier image: without one they
    // would have nothing to protect and could pass for the wrong reason.
    if (r.exit_code != 0) throw std::runtime_error("the setup's build failed: " + r.err);
}

template <class F>
std::function<void(const fs::path&)> good_image_and(F more) {
    // Runs the good build first, so that more can add files beside the image or replace outputs in
    // out/. It is captured by value because the returned callback is called after this function
    // has ended.
    return [more](const fs::path& dir) {
        good_image(dir);
        more(dir);
    };
}

TEST(BuildImageRefuses, BadOptions) {
    // Misuse of the command line ends with 2, a build that cannot be done with 1. The two lc rows
    // show the difference: 9 is out of range by itself, while 3 is allowed and is refused only
    // once added to the default lp of 2, giving 5. A good image is built before each row, so a
    // refusal that touched out/ would show.
    const refusal rows[] = {
        {"unknown short option", {build_image, "-x", "k.bin", "out"}, 2, "unknown option -x", good_image},
        {"OUTDIR that looks like an option", {build_image, "k.bin", "-out"}, 2,
         "unknown option -out (a file name that starts with '-' goes after --)", good_image},
        {"unknown long option", {build_image, "--level", "9", "k.bin", "out"}, 2, "unknown option --level", good_image},
        {"lc over the encoder's limit", {build_image, "--lc", "9", "k.bin", "out"}, 2,
         "--lc: 9 is out of range: give 0 to 4 (the encoder (liblzma) allows at most 4 for lc + lp; lc is 1 and lp is "
         "2 unless given)", good_image},
        {"lc + lp over 4", {build_image, "--lc", "3", "k.bin", "out"}, 1, "lc + lp is 5 (lc 3, lp 2 (the default))",
         good_image},
        {"dictionary beyond 32 bits", {build_image, "--dict", "99999999999", "k.bin", "out"}, 2,
         "give 4096 to 0x60000000", good_image},
        {"octal-looking number", {build_image, "--pb", "01", "k.bin", "out"}, 2, "'01' is not a number", good_image},
        {"no OUTDIR", {build_image, "k.bin"}, 2, "give KERNEL and OUTDIR", good_image},
        {"nothing at all", {build_image}, 2, "give KERNEL and OUTDIR", good_image},
        {"one path too many", {build_image, "k.bin", "out", "more"}, 2, "more", good_image},
        {"pack options with a stream", {build_image, "--lc", "0", "--stream", "out/stream.lzma", "out"}, 2,
         "--lc is for packing a kernel; a --stream is used as it is", good_image},
        {"a stream and two paths", {build_image, "--stream", "out/stream.lzma", "k.bin", "out"}, 2,
         "with --stream STREAM give one OUTDIR", good_image},
        {"a stream without OUTDIR", {build_image, "--stream", "out/stream.lzma"}, 2,
         "with --stream STREAM give one OUTDIR", good_image},
    };
    for (const auto& row : rows) expect_refusal(row);
}

TEST(BuildImageRefuses, BadKernels) {
    // A vector and not an array, because one more row is added below when the test does not run as
    // root. The rows with a new OUTDIR check that the kernel is examined before any directory is
    // created. 24772609 is the room of 0x017a0000 = 24772608 bytes plus one. The row with
    // out/loader.bin names a readable file that the build would replace while using it as input.
    std::vector<refusal> rows = {
        {"missing", {build_image, "none.bin", "out"}, 1, "kernel: cannot open none.bin: No such file or directory",
         good_image},
        {"missing, with a new OUTDIR: none is created", {build_image, "none.bin", "new/deeper"}, 1,
         "No such file or directory", good_image},
        {"empty", {build_image, "e.bin", "out"}, 1, "kernel e.bin is empty",
         good_image_and([](const fs::path& dir) { write_text(dir / "e.bin", ""); })},
        {"empty, with a new OUTDIR: none is created", {build_image, "e.bin", "new"}, 1, "is empty",
         [](const fs::path& dir) { write_text(dir / "e.bin", ""); }},
        {"a directory", {build_image, "d", "out"}, 1, "d is a directory",
         good_image_and([](const fs::path& dir) { fs::create_directory(dir / "d"); })},
        {"a dangling symbolic link", {build_image, "link", "out"}, 1, "No such file or directory",
         good_image_and([](const fs::path& dir) { fs::create_symlink("gone", dir / "link"); })},
        {"a FIFO", {build_image, "fifo", "out"}, 1, "fifo is not a regular file",
         good_image_and([](const fs::path& dir) { make_fifo(dir / "fifo"); })},
        {"a device", {build_image, "/dev/zero", "out"}, 1, "/dev/zero is not a regular file", good_image},
        {"one byte over the room", {build_image, "big.bin", "out"}, 1,
         "kernel big.bin is 24772609 bytes, more than the 24772608 bytes (0x017a0000) of room",
         good_image_and([](const fs::path& dir) { write_zeros(dir / "big.bin", layout::kernel_room + 1ull); })},
        {"one of the outputs", {build_image, "out/loader.bin", "out"}, 1,
         "kernel out/loader.bin is out/loader.bin, one of the outputs that this build replaces", good_image},
        {"a name after -- that does not exist", {build_image, "--", "-k.bin", "out"}, 1, "cannot open -k.bin",
         good_image},
    };
    // Root reads files whatever their permission bits say, so the tool would not fail with
    // "Permission denied" there and the row would not hold.
    if (!running_as_root())
        rows.push_back({"unreadable", {build_image, "secret.bin", "out"}, 1, "Permission denied",
                        good_image_and([](const fs::path& dir) { make_unreadable(dir / "secret.bin"); })});
    for (const auto& row : rows) expect_refusal(row);
}

// The loader's own checks of the header, made before an image is built.
TEST(BuildImageRefuses, StreamsTheLoaderWouldRefuse) {
    // Makes a setup that writes s.lzma with the given header values beside a good image. The
    // default length of 40 bytes exceeds the 13-byte header, so such a stream is judged by its
    // values and not by its length; two rows pass 12 and 0 to test the length itself.
    auto with_stream = [](uint8_t properties, uint64_t size, size_t length = 40) {
        // Copies the three values, since the setup runs long after this call has returned.
        return good_image_and([=](const fs::path& dir) { write_stream(dir / "s.lzma", properties, size, length); });
    };
    const uint64_t room = layout::kernel_room;
    // Only the low 32 bits of the 64-bit size field count: all ones reads as 4294967295, and 1 <<
    // 32 reads as 0 although the field is not zero. The valid properties byte 0x5d is 93 = (2 * 5
    // + 0) * 9 + 3, that is lc 3, lp 0, pb 2, so those rows can fail only on size or length. In
    // the "-v" row the word after --stream is taken as its value even though it starts with a
    // dash.
    const refusal rows[] = {
        {"properties byte 225", {build_image, "--stream", "s.lzma", "out"}, 1,
         "stream s.lzma has the properties byte 225, which the loader refuses (it must be below 225)",
         with_stream(225, 100)},
        {"properties byte 255", {build_image, "--stream", "s.lzma", "out"}, 1, "properties byte 255",
         with_stream(255, 100)},
        {"unpacked size one past the room", {build_image, "--stream", "s.lzma", "out"}, 1,
         "stream s.lzma unpacks to 24772609 bytes (low 32 bits of its size field), more than the 24772608 bytes",
         with_stream(0x5d, room + 1)},
        {"unstated size (all ones)", {build_image, "--stream", "s.lzma", "out"}, 1, "unpacks to 4294967295 bytes",
         with_stream(0x5d, ~0ull)},
        {"size 0", {build_image, "--stream", "s.lzma", "out"}, 1, "stream s.lzma unpacks to 0 bytes",
         with_stream(0x5d, 0)},
        {"size 0 in the low 32 bits", {build_image, "--stream", "s.lzma", "out"}, 1, "unpacks to 0 bytes",
         with_stream(0x5d, 1ull << 32)},
        {"shorter than its header", {build_image, "--stream", "s.lzma", "out"}, 1,
         "stream s.lzma is 12 bytes, shorter than its 13-byte LZMA-alone header", with_stream(0x5d, 100, 12)},
        {"empty", {build_image, "--stream", "s.lzma", "out"}, 1, "is 0 bytes, shorter than its 13-byte",
         with_stream(0x5d, 100, 0)},
        {"a missing stream that looks like an option", {build_image, "--stream", "-v", "out"}, 1,
         "stream: cannot open -v: No such file or directory", good_image},
        {"a directory", {build_image, "--stream", "out", "out"}, 1, "out is a directory", good_image},
        {"a FIFO", {build_image, "--stream", "fifo", "out"}, 1, "fifo is not a regular file",
         good_image_and([](const fs::path& dir) { make_fifo(dir / "fifo"); })},
        {"a device", {build_image, "--stream", "/dev/zero", "out"}, 1, "/dev/zero is not a regular file", good_image},
        {"another of the outputs", {build_image, "--stream", "out/loader.bin", "out"}, 1,
         "one of the outputs that this build replaces", good_image},
    };
    for (const auto& row : rows) expect_refusal(row);
}

TEST(BuildImageRefuses, BadOutputDirectories) {
    // In each row the kernel is good and only the place for the output is wrong. Outputs that are
    // links, directories or FIFOs are to be refused as they stand, neither followed nor replaced.
    std::vector<refusal> rows = {
        {"OUTDIR is a file", {build_image, "k.bin", "afile"}, 1,
         "OUTDIR afile is not a directory: give a directory (a missing one is created)",
         good_image_and([](const fs::path& dir) { write_text(dir / "afile", "x"); })},
        {"OUTDIR below a file", {build_image, "k.bin", "afile/sub"}, 1, "afile/sub",
         good_image_and([](const fs::path& dir) { write_text(dir / "afile", "x"); })},
        {"boot.elf is a directory", {build_image, "k.bin", "out"}, 1,
         "out/boot.elf is a directory; remove it or choose another output name",
         good_image_and([](const fs::path& dir) {
             // The file from the good build has to go first, as a directory cannot be created
             // under a name that is taken.
             fs::remove(dir / "out/boot.elf");
             fs::create_directory(dir / "out/boot.elf");
             // Something inside the directory, so that its removal or emptying would show up as a
             // lost file.
             write_text(dir / "out/boot.elf/kept", "x");
         })},
        {"loader.bin links out of OUTDIR", {build_image, "k.bin", "out"}, 1, "out/loader.bin is a symbolic link",
         good_image_and([](const fs::path& dir) {
             fs::create_directory(dir / "elsewhere");
             // Known contents at the far end of the link: a build that wrote through it would
             // change them.
             write_text(dir / "elsewhere/loader.bin", "not to be written");
             fs::remove(dir / "out/loader.bin");
             // A relative link is resolved from the directory that holds it, here out/, hence the
             // "../" to reach elsewhere/ beside it.
             fs::create_symlink("../elsewhere/loader.bin", dir / "out/loader.bin");
         })},
        {"boot.elf links to a directory", {build_image, "k.bin", "out"}, 1, "out/boot.elf is a symbolic link",
         good_image_and([](const fs::path& dir) {
             fs::create_directory(dir / "elsewhere");
             fs::remove(dir / "out/boot.elf");
             fs::create_symlink("../elsewhere", dir / "out/boot.elf");
         })},
        {"stream.lzma is a dangling link", {build_image, "k.bin", "out"}, 1, "out/stream.lzma is a symbolic link",
         good_image_and([](const fs::path& dir) {
             fs::remove(dir / "out/stream.lzma");
             // Nothing exists at the target, so a check that follows links would report the output
             // as simply missing, and a write through the link would create the file gone outside
             // out/.
             fs::create_symlink("../gone", dir / "out/stream.lzma");
         })},
        {"loader.elf is a FIFO", {build_image, "k.bin", "out"}, 1, "out/loader.elf is not a regular file",
         good_image_and([](const fs::path& dir) {
             fs::remove(dir / "out/loader.elf");
             // Opening a FIFO for writing normally waits for a reader, so the tool has to
             // recognise it by type or the test would hang.
             make_fifo(dir / "out/loader.elf");
         })},
    };
    // As with the unreadable kernel, permission bits do not stop root, so the row is left out
    // there.
    if (!running_as_root())
        rows.push_back({"OUTDIR without write permission", {build_image, "k.bin", "out"}, 1, "Permission denied",
                        good_image_and([](const fs::path& dir) {
                            // Read and execute stay on, so the files in out/ can still be listed
                            // and read; only creating, renaming or removing entries in it is
                            // denied.
                            fs::permissions(dir / "out", fs::perms::owner_read | fs::perms::owner_exec);
                        })});
    for (const auto& row : rows) expect_refusal(row);
}

// One summary line: the image, its share of the flash partition, the kernel
// and the stream with their ratio.
TEST(BuildImage, GoodBuildEndsWithOneSummaryLine) {
    scratch_dir dir;
    copy_default_kernel(dir / "k.bin");
    // Neither new nor new/deeper exists yet, so the build has to create both levels.
    const tool_run r = run_tool({build_image, "k.bin", "new/deeper"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto image_size = fs::file_size(dir / "new/deeper/boot.elf");
    const auto stream_size = fs::file_size(dir / "new/deeper/stream.lzma");
    const auto kernel_size = fs::file_size(dir / "k.bin");
    auto commas = [](uint64_t v) {
        std::string s = std::to_string(v);
        // Goes from right to left, so an insertion does not shift the places still to come:
        // 14155776 becomes 14155,776 at 5 and then 14,155,776 at 2. The index is signed because it
        // drops below zero at the end, here to -1; an unsigned one would wrap and the loop would
        // not stop.
        for (int at = int(s.size()) - 3; at > 0; at -= 3) s.insert(size_t(at), ",");
        return s;
    };
    // Counting newlines catches extra output that the text searches below would pass over.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // The sizes come from the files on disk, so the summary is checked against what was really
    // written and needs no update when the kernel or the loader changes.
    EXPECT_TRUE(r.out.starts_with("boot image new/deeper/boot.elf: " + commas(image_size) + " bytes, ")) << r.out;
    EXPECT_NE(r.out.find("% of the 14,155,776-byte flash partition; kernel " + commas(kernel_size) +
                         " bytes, stream " + commas(stream_size) + " bytes ("),
              std::string::npos)
        << r.out;
    // The percentages are left unchecked; just the words after them are compared, with the newline
    // that ends the line.
    EXPECT_NE(r.out.find("% of the kernel)\n"), std::string::npos) << r.out;
    const tree_snapshot after = snapshot(dir.path());
    // The full contents of the scratch directory. Comparing vectors also compares order, so a new
    // output has to be entered at the place where the snapshot lists it.
    const std::vector<std::string> names = {"k.bin", "new", "new/deeper", "new/deeper/boot.elf",
                                            "new/deeper/loader.bin", "new/deeper/loader.elf",
                                            "new/deeper/stream.lzma"};
    std::vector<std::string> seen;
    for (const auto& [name, kind] : after) seen.push_back(name);
    EXPECT_EQ(seen, names);  // no temporary directory left
}

// A rebuild replaces the image; from the image's own stream.lzma it gives the
// same bytes again; a kernel named like an option goes after --.
TEST(BuildImage, RebuildsInPlace) {
    scratch_dir dir;
    good_image(dir.path());
    const std::string first = snapshot(dir.path()).at("out/boot.elf");

    // stream.lzma is an input here and at the same time one of the outputs in out/. That is
    // allowed for this file, while out/loader.bin as a stream is refused above.
    tool_run r = run_tool({build_image, "--stream", "out/stream.lzma", "out"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Packing is skipped with --stream, so equal bytes show that the rest of the build gives the
    // same result for the same stream.
    EXPECT_EQ(snapshot(dir.path()).at("out/boot.elf"), first);

    fs::copy_file(dir / "k.bin", dir / "-k.bin");
    // lc 0 differs from the default of 1, so the packed stream, and with it the image, must
    // change; this shows that the file was really replaced.
    r = run_tool({build_image, "--lc", "0", "--", "-k.bin", "out"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(snapshot(dir.path()).at("out/boot.elf"), first);
    std::ifstream stream(dir / "out/stream.lzma", std::ios::binary);
    // The first byte of the stream packs the three settings as (pb * 5 + lp) * 9 + lc, here 108;
    // the default lc of 1 would give 109. A missing or empty file makes get() return EOF, which
    // does not match either.
    EXPECT_EQ(stream.get(), (2 * 5 + 2) * 9 + 0);  // lc 0, lp 2, pb 2

}

TEST(BuildImage, HelpDoesNothingElse) {
    scratch_dir dir;
    good_image(dir.path());
    const tree_snapshot before = snapshot(dir.path());
    for (const char* help : {"--help", "-h"}) {
        // Without the help flag at the end this would be a valid build into new, so the snapshot
        // below would show a directory if the flag were acted on too late.
        const tool_run r = run_tool({build_image, "k.bin", "new", help}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("--stream"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

// Stopped while packing, it removes its temporary directory, leaves the
// earlier image and ends as the signal ends a program.
TEST(BuildImage, StopSignalLeavesTheEarlierImage) {
    // Each signal gets its own directory and its own earlier image, so what the first run leaves
    // cannot hide a failure of the second.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        scratch_dir dir;
        good_image(dir.path());
        // Several megabytes of words take the packer seconds.
        std::mt19937 rng(1);
        // The fixed seed gives the same kernel, and so about the same packing work, on each run.
        // Random numbers between repeated words leave the packer something to search for.
        std::string kernel;
        while (kernel.size() < (6u << 20)) kernel += "word" + std::to_string(rng() % 100000) + " ";
        write_text(dir / "slow.bin", kernel);
        // Taken after slow.bin is written, so the only differences it can show later are those
        // made by the build.
        const tree_snapshot before = snapshot(dir.path());

        // Forks by hand because the test needs the process id to send the signal while the build
        // is still running.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child leaves with _exit, so it does not run the exit handlers of the test
            // program or flush output buffers copied from the parent. Status 99 means that the
            // preparation failed and 98 that the program could not be started.
            if (chdir(dir.path().c_str()) != 0 || !freopen("/dev/null", "w", stderr)) _exit(99);
            // The cast is needed because execl takes variable arguments: a bare null constant
            // might be passed as an integer and not as the pointer that ends the list.
            execl(build_image.c_str(), build_image.c_str(), "slow.bin", "out", static_cast<char*>(nullptr));
            _exit(98);
        }
        // Has to be long enough for the build to be at work and short enough that packing is not
        // finished. If the kernel is made smaller or the packer much faster, the build may end
        // before the signal and the check of the status below fails.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ::kill(pid, sig);
        int status = 0;
        // Waits for the process to end before the directory is looked at, so its cleanup is
        // complete by then.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // True only if the signal itself ended the process. A handler that cleaned up and then
        // called exit, even with status 128 + sig, would fail here; shells and build tools use
        // this difference to tell an interrupted program.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        // Covers both promises at once: a leftover temporary directory would be an extra entry,
        // and a touched image would differ in its bytes.
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

}  // namespace
