#include "refusals.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tool_test {

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string substitute(std::string arg, const fs::path& dir) {
    const std::string key = "{dir}";
    for (size_t at; (at = arg.find(key)) != std::string::npos;) arg.replace(at, key.size(), dir.string());
    return arg;
}

}  // namespace

scratch_dir::scratch_dir() {
    std::string pattern = (fs::temp_directory_path() / "tool-test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // A row may leave read-only directories behind; open them up first.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_zeros(const fs::path& path, uint64_t size) {
    { std::ofstream create(path, std::ios::binary); }
    fs::resize_file(path, size);
}

tool_run run_tool(const std::vector<std::string>& argv, const fs::path& cwd, int timeout_seconds) {
    scratch_dir capture;
    const std::string out_path = (capture / "out").string(), err_path = (capture / "err").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);

    tool_run result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status) && !result.timed_out) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

tree_snapshot snapshot(const fs::path& dir) {
    tree_snapshot entries;
    for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
        const std::string name = fs::relative(e.path(), dir).string();
        if (e.is_symlink()) entries[name] = "link " + fs::read_symlink(e.path()).string();
        else if (e.is_directory()) entries[name] = "dir";
        else if (e.is_regular_file()) entries[name] = "file " + std::to_string(e.file_size()) + " " + slurp(e.path());
        else entries[name] = "other";
    }
    return entries;
}

void expect_refusal(const refusal& row) {
    SCOPED_TRACE(row.what);
    scratch_dir dir;
    if (row.setup) row.setup(dir.path());
    std::vector<std::string> argv;
    for (const auto& a : row.argv) argv.push_back(substitute(a, dir.path()));
    const tree_snapshot before = snapshot(dir.path());
    const tool_run r = run_tool(argv, dir.path());
    const std::string tool = fs::path(argv[0]).filename().string();

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << "ended by signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
    EXPECT_TRUE(r.err.starts_with(tool + ": ")) << r.err;
    EXPECT_NE(r.err.find(row.message_part), std::string::npos) << "expected '" << row.message_part << "' in:\n"
                                                               << r.err;
    EXPECT_EQ(snapshot(dir.path()), before) << "the refused command changed its directory";
}

}  // namespace tool_test
