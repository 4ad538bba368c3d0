/*
 * Prepares the bytes a benchmark measures and turns a tool's outcome into an exit status.
 * load_payload picks its source by whether the path is empty, checks a given file and hashes the
 * bytes last, so describe can name exactly what is measured. It throws on bad input, and run_tool
 * catches that around the tool body and prints it under the program's name.
 */
#include "bench/bench_cli.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "bench/payload.h"
#include "cli/cli.h"
#include "image/file_io.h"
#include "image/layout.h"

namespace bench {

std::string sha256_hex(const std::vector<uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr))
        throw std::runtime_error("sha256 failed");
    std::string text;
    // Two hex digits and the terminating null; a SHA-256 digest of 32 bytes gives 64 characters.
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        text += two;
    }
    return text;
}

void show_step(const std::string& what) {
    if (isatty(STDERR_FILENO)) std::fprintf(stderr, "  %s ...\n", what.c_str());
}

payload_file load_payload(const std::string& path) {
    payload_file p;
    if (path.empty()) {
        show_step("making the synthetic payload");
        p.name = "synthetic payload";
        p.note = payload_recipe();
        p.bytes = make_payload();
    } else {
        p.name = path;
        p.note = "kernel file " + path;
        try {
            p.bytes = image::read_file(path);
        } catch (const std::runtime_error& e) {
            // Keeps the reader's own message and adds what to pass instead.
            throw std::runtime_error(std::string(e.what()) +
                                     "; give a kernel file, such as the one bench/build-bench-kernel prints");
        }
        if (p.bytes.empty()) throw std::runtime_error(path + " is empty; give a kernel image (vmlinux.bin)");
        if (p.bytes.size() > layout::kernel_room)
            throw std::runtime_error(path + " has " + std::to_string(p.bytes.size()) +
                                     " bytes, more than the kernel room of " + std::to_string(layout::kernel_room));
    }
    p.sha256 = sha256_hex(p.bytes);
    return p;
}

std::string describe(const payload_file& p) {
    return "payload: " + p.name + ", " + std::to_string(p.bytes.size()) + " bytes, sha256 " + p.sha256;
}

int run_tool(CLI::App& app, int argc, char** argv, const std::function<int()>& body) {
    const std::string name = app.get_name();
    // A status here means the command line already settled the outcome, so body must not run.
    if (const auto status = cli::parse(app, argc, argv)) return *status;
    try {
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        return 1;
    }
}

}  // namespace bench
