/*
 * Reads whole regular files, and replaces output files by way of a temporary file beside the
 * target. Readers open first and then examine the open descriptor, so the type check and the size
 * belong to the file actually read. Writing runs in a fixed order: check the target, create the
 * temporary file, fill and flush it, close it, rename it, flush the directory. Failures are thrown
 * as std::runtime_error with the path in the message.
 */
#include "image/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace image {

namespace {

// The error number is a parameter because cleanup calls made before the throw may overwrite errno.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

// Closes a descriptor on every way out of a scope.
struct fd_guard {
    // A negative value means nothing to close: a failed open, or a descriptor that the code has
    // already closed itself.
    int fd;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

uint64_t size_of_open_regular_file(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot examine", path, errno);
    if (S_ISDIR(st.st_mode)) throw std::runtime_error(path + " is a directory, not a file: give a file");
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error(path + " is not a regular file (a FIFO or a device): give a regular file");
    return static_cast<uint64_t>(st.st_size);
}

// O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused next.
int open_for_reading(const std::string& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

}  // namespace

uint64_t regular_file_size(const std::string& path) {
    fd_guard f{open_for_reading(path)};
    if (f.fd < 0) fail("cannot open", path, errno);
    return size_of_open_regular_file(f.fd, path);
}

std::vector<uint8_t> read_file(const std::string& path) {
    fd_guard f{open_for_reading(path)};
    if (f.fd < 0) fail("cannot open", path, errno);
    // The size is fixed here, so bytes appended later are not read. An empty file gives an empty
    // vector without any read.
    std::vector<uint8_t> data(size_of_open_regular_file(f.fd, path));
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(f.fd, data.data() + done, data.size() - done);
        // A signal that arrives before any data is no failure; the read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot read", path, errno);
        if (n == 0) throw std::runtime_error(path + " became shorter while being read");
        done += static_cast<size_t>(n);
    }
    return data;
}

void check_replaceable(const std::string& path) {
    struct stat st {};
    // lstat examines a link itself rather than its target, which the symbolic link test below
    // depends on. A missing path is fine, as there is nothing to replace.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail("cannot examine", path, errno);
    }
    if (S_ISDIR(st.st_mode))
        throw std::runtime_error(path + " is a directory; remove it or choose another output name");
    if (S_ISLNK(st.st_mode))
        throw std::runtime_error(path + " is a symbolic link; the output is not written through links: remove it "
                                        "or choose another output name");
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error(path + " is not a regular file; choose another output name");
}

// Device and inode together identify a file, so different spellings, hard links and symbolic links
// to it all match. If either path cannot be examined, the answer is false.
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A rename is a change to the directory, so the directory itself has to be flushed for the new
// name to survive a power loss.
void sync_directory(const std::string& dir) {
    fd_guard d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0) fail("cannot open the directory", dir, errno);
    if (::fsync(d.fd) != 0) fail("cannot flush the directory", dir, errno);
}

void write_file_atomically(const std::string& path, std::span<const uint8_t> data) {
    check_replaceable(path);
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) throw std::runtime_error("output path " + path + " names no file");

    // The temporary file shares the target's directory because rename cannot cross file systems.
    // "out/boot.elf" gives "out/.boot.elf.XXXXXX", and a bare "boot.elf" gives
    // "./.boot.elf.XXXXXX".
    std::string temp = dir + (slash == std::string::npos ? "/." : ".") + base + ".XXXXXX";
    fd_guard f{::mkstemp(temp.data())};
    if (f.fd < 0) fail("cannot create a file in the directory of", path, errno);

    // Never returns, since fail throws. The caller's errno is taken as an argument before close
    // and unlink can change it.
    auto discard = [&](const std::string& what, int error) {
        ::close(f.fd);
        // Keeps the guard from closing the descriptor a second time while the exception unwinds.
        f.fd = -1;
        ::unlink(temp.c_str());
        fail(what, path, error);
    };

    // mkstemp makes the file private; give it the usual mode under the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 the mode becomes 0644.
    if (::fchmod(f.fd, 0666 & ~mask) != 0) discard("cannot set the mode of", errno);

    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) discard("cannot write", errno);
        // A write may take only part of the data, so the loop goes on from where it stopped.
        done += static_cast<size_t>(n);
    }
    // The file's bytes reach the disk before its name does.
    if (::fsync(f.fd) != 0) discard("cannot flush", errno);
    // Closed by hand, not by the guard, because close can still report a write error, which must
    // stop the rename.
    if (::close(f.fd) != 0) {
        f.fd = -1;
        const int error = errno;
        ::unlink(temp.c_str());
        fail("cannot write", path, error);
    }
    f.fd = -1;
    // Replaces an old file in one step, so other processes see either the old content or the whole
    // new one. On failure the old file stays.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail("cannot write", path, error);
    }
    // If this throws, the new file is already in place under its final name.
    sync_directory(dir);
}

}  // namespace image
