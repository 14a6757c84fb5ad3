// The update download: "clientconfig update --latest --out DIR" fetching a
// 64 MiB package from the simulator's distribution service over HTTPS, once
// with a Content-Length and once chunked, beside curl fetching the same
// package from the same simulator in the same run. Prints the best of a few
// rounds for each and the ratios (our time / curl's time).
#include "program.h"
#include "testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// 64 << 20 is 67108864 bytes, a multiple of 8, so the generator in main fills it with exactly
// 8388608 words.
constexpr size_t kPackageBytes = 64u << 20;
constexpr int kRounds = 3;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A missing file gives -1, so waiting for a size above 0 covers both a file not yet created and
// one still empty.
off_t SizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

int main()
{
    testutil::TempDir dir;
    const std::string package = dir.file("package.rpm");
    {
        // The fixed seed gives the same package on every run. The inner scope releases the 64 MiB
        // of words before any timing, and the temporary stream closes at the end of its statement,
        // so the file is complete before the simulator starts.
        std::mt19937_64 random(42);
        std::vector<uint64_t> words(kPackageBytes / 8);
        for (uint64_t &w : words)
            w = random();
        std::ofstream(package, std::ios::binary)
            .write(reinterpret_cast<const char *>(words.data()), static_cast<std::streamsize>(kPackageBytes));
    }
    const std::string metadata =
        R"({"packages": [{"version": [24, 5, 1], "path": "PATH", "filename": "package.rpm", "format": "rpm",
            "arch": "ARCH"}]})";
    // Each replace changes the first match only. The search is case-sensitive, so the lower-case
    // "path" and "arch" keys stay as they are.
    auto withPath = [&](const std::string &path, const std::string &arch) {
        std::string m = metadata;
        m.replace(m.find("PATH"), 4, path);
        m.replace(m.find("ARCH"), 4, arch);
        return m;
    };
    // The metadata of "x86_64-rpm" names the plain path, that of "arm64-rpm"
    // the chunked one.
    testutil::WriteFile(dir.file("scenario.json"),
                        R"({"distribution": {"metadata": {"x86_64-rpm": )" + withPath("plain.rpm", "x86_64") +
                            R"(, "arm64-rpm": )" + withPath("chunked.rpm", "arm64") +
                            R"(}, "packages": {"plain.rpm": {"file": ")" + package + R"("}, "chunked.rpm": {"file": ")" +
                            package + R"("}}}, "scripts": {"/lrx/clients/chunked.rpm": [{"chunked": true, "chunk_size": 65536}]}})");
    const std::string portFile = dir.file("port");
    testutil::BackgroundOptions bo;
    bo.output_file = dir.file("sim.out");
    testutil::BackgroundProcess sim({"/usr/bin/python3", std::string(ORVALT_SOURCE_DIR) + "/tests/sim/sim.py", "--tls",
                                     "--ca-out", dir.file("ca.pem"), "--port-file", portFile, "--scenario",
                                     dir.file("scenario.json")},
                                    bo);
    // Waits for the port number for at most 1000 * 20 ms = 20 seconds, and ends early once the
    // file has content.
    for (int i = 0; i < 1000 && SizeOf(portFile) <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (SizeOf(portFile) <= 0) {
        fprintf(stderr, "the simulator did not start:\n%s\n", testutil::ReadFile(bo.output_file).c_str());
        return 1;
    }
    std::string port = testutil::ReadFile(portFile);
    // Cuts trailing spaces and newlines: for "8443\n" the last other character is at index 3, so
    // erasing starts at 4. A newline left in would break the URLs and the configuration lines
    // built from the port.
    port.erase(port.find_last_not_of(" \n") + 1);
    const std::string base = "https://localhost:" + port + "/lrx/";
    const std::string conf = dir.file("user.conf");
    // All three server settings lead to the one simulator, and the trust file is the certificate
    // it wrote through --ca-out.
    testutil::WriteFile(conf, "Auth Server Url = " + base + "\nHsm Server Url = " + base + "\nLRX Server Url = " + base +
                                  "\nCA Trust = " + dir.file("ca.pem") + "\n");
    const std::string out = dir.file("out");
    mkdir(out.c_str(), 0700);
    testutil::ProgramOptions po;
    po.env = {"PKCS11USERCONFIG=" + conf, "PKCS11MACHINECONFIG=" + dir.file("machine.conf"),
              "DADARATRACEFILE=/nonexistent/trace", "LRX_CONFIG_FORCE_INTERACTIVE"};
    po.stdout_path = "/dev/null";
    // Two minutes for each clientconfig run; the curl runs do not use these options.
    po.timeout_ms = 120000;

    // The architecture selects the transfer: x86_64 leads to the plain path and arm64 to the
    // chunked one. Both metadata entries give the file name package.rpm, so the output path is the
    // same for either.
    auto ours = [&](const char *arch) {
        // Removes the previous download before the clock starts; otherwise a leftover file of the
        // right size could satisfy the check below.
        unlink((out + "/package.rpm").c_str());
        auto start = std::chrono::steady_clock::now();
        testutil::ProgramResult r = testutil::RunProgram(
            {CLIENTCONFIG_PATH, "--p11", "update", "--latest", "--type", "rpm", "--architecture", arch, "--out", out},
            po);
        double t = Seconds(start);
        // The exit status alone is not enough: a short file also counts as a failure. The caller
        // recognises -1 because a measured time cannot be negative.
        if (r.status != 0 || SizeOf(out + "/package.rpm") != static_cast<off_t>(kPackageBytes)) {
            fprintf(stderr, "clientconfig failed (%d): %s\n", r.status, r.err.c_str());
            return -1.0;
        }
        return t;
    };
    // Takes the package path directly, so no metadata request is timed here. The same certificate
    // file is used, and the output has its own name beside clientconfig's.
    auto curl = [&](const char *path) {
        unlink((out + "/curl.rpm").c_str());
        auto start = std::chrono::steady_clock::now();
        testutil::ProgramResult r = testutil::RunProgram(
            {"curl", "-sS", "--fail", "--cacert", dir.file("ca.pem"), "-o", out + "/curl.rpm", base + "clients/" + path});
        double t = Seconds(start);
        if (r.status != 0 || SizeOf(out + "/curl.rpm") != static_cast<off_t>(kPackageBytes)) {
            fprintf(stderr, "curl failed (%d): %s\n", r.status, r.err.c_str());
            return -1.0;
        }
        return t;
    };
    // Slots 0 and 1 hold clientconfig and curl for the plain transfer, 2 and 3 the same for the
    // chunked one. The starting value only has to exceed any real time.
    double best[4] = {1e9, 1e9, 1e9, 1e9};
    for (int round = 0; round < kRounds; ++round) {
        // A braced list is evaluated from left to right, so the four downloads run one after
        // another and each pair to be compared is adjacent. All four finish before a failure is
        // looked at.
        double t[4] = {ours("x86_64"), curl("plain.rpm"), ours("arm64"), curl("chunked.rpm")};
        for (int i = 0; i < 4; ++i) {
            if (t[i] < 0)
                return 1;
            best[i] = std::min(best[i], t[i]);
        }
    }
    // Converts to 64 MiB for the rates: a best time of 0.5 s prints as 128 MiB/s. With
    // clientconfig at 0.6 s and curl at 0.5 s the ratio is 1.20, so values above 1 mean
    // clientconfig took longer.
    const double mib = static_cast<double>(kPackageBytes) / (1 << 20);
    printf("64 MiB package over HTTPS from the simulator, best of %d rounds\n", kRounds);
    printf("  plain    clientconfig %.3f s (%.0f MiB/s)   curl %.3f s (%.0f MiB/s)   ratio %.2f\n", best[0],
           mib / best[0], best[1], mib / best[1], best[0] / best[1]);
    printf("  chunked  clientconfig %.3f s (%.0f MiB/s)   curl %.3f s (%.0f MiB/s)   ratio %.2f\n", best[2],
           mib / best[2], best[3], mib / best[3], best[2] / best[3]);
    printf("  (ratio: our time / curl's time; clientconfig's time includes start-up and the metadata request)\n");
    return 0;
}
