// Writes the benchmark payload (a kernel file as given, or the synthetic
// payload) and, on request, its stream packed as the image packs a kernel;
// prints which payload it is and how well it packs.
#include <cstdio>
#include <string>

#include "bench/bench_cli.h"
#include "bench/payload.h"
#include "image/file_io.h"

int main(int argc, char** argv) {
    CLI::App app("Writes the benchmark payload and, with --stream, its packed stream.", "make_bench_payload");
    std::string kernel, payload_out, stream_out;
    app.add_option("--kernel", kernel, "kernel file to use as the payload (default: the synthetic payload)")
        ->check(CLI::ExistingFile);
    app.add_option("PAYLOAD_OUT", payload_out, "file to write the payload to")->required();
    app.add_option("--stream", stream_out, "file to write the packed stream to (raw LZMA1, lc 1, lp 2, pb 2)");
    return bench::run_tool(app, argc, argv, [&] {
        const bench::payload_file payload = bench::load_payload(kernel);
        bench::show_step("packing the payload");
        const auto packed = bench::pack_like_the_image(payload.bytes);
        image::write_file_atomically(payload_out, payload.bytes);
        if (!stream_out.empty()) image::write_file_atomically(stream_out, packed);
        std::printf("%s\n%s\n", payload.note.c_str(), bench::describe(payload).c_str());
        std::printf("packed %zu bytes (lc 1, lp 2, pb 2, 8 MiB dictionary): ratio %.3f : 1\n", packed.size(),
                    double(payload.bytes.size()) / double(packed.size()));
        return 0;
    });
}
