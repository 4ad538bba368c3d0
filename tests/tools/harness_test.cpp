// The refusal harness itself: it must notice what it is there to notice.
#include <gtest/gtest.h>

#include "refusals.h"

namespace {

using namespace tool_test;

TEST(RefusalHarness, SeesStatusSignalOutputAndWrites) {
    scratch_dir dir;
    write_text(dir / "kept", "a");
    const tree_snapshot before = snapshot(dir.path());

    const tool_run status = run_tool({"sh", "-c", "echo out; echo 'sh: refused' >&2; exit 3"}, dir.path());
    EXPECT_EQ(status.exit_code, 3);
    EXPECT_EQ(status.out, "out\n");
    EXPECT_EQ(status.err, "sh: refused\n");

    const tool_run killed = run_tool({"sh", "-c", "kill -ABRT $$"}, dir.path());
    EXPECT_EQ(killed.exit_code, -1);
    EXPECT_EQ(killed.signal, SIGABRT);

    const tool_run slow = run_tool({"sleep", "10"}, dir.path(), 1);
    EXPECT_TRUE(slow.timed_out);

    EXPECT_EQ(snapshot(dir.path()), before);
    run_tool({"sh", "-c", "printf b > kept"}, dir.path());
    EXPECT_NE(snapshot(dir.path()), before);
    run_tool({"sh", "-c", "printf a > kept; mkdir -p new/deeper"}, dir.path());
    EXPECT_NE(snapshot(dir.path()), before);
}

TEST(RefusalHarness, RowRunsInItsOwnDirectory) {
    expect_refusal({"a relative path resolves in the row's directory",
                    {"sh", "-c", "test -f given && echo 'sh: found {dir}' >&2; exit 4"},
                    4,
                    "found /",
                    [](const fs::path& dir) { write_text(dir / "given", ""); }});
}

}  // namespace
