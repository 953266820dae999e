// Throughput of the vault's age encryption and decryption against the
// reference age command, on one 48 MiB payload, armored on both sides.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "vault/age.hpp"

namespace fs = std::filesystem;
using namespace qvl::vault;

namespace {

constexpr std::size_t kPayload = 48u << 20;
constexpr int kRounds = 3;

double best_seconds(const std::function<void()>& f) {
    double best = 1e30;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::cerr << "failed: " << cmd << "\n";
        std::exit(1);
    }
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qvl-age-bench";
    fs::create_directories(dir);
    const std::string key = (dir / "key.txt").string(), in = (dir / "payload.bin").string();
    fs::remove(key);
    sh("age-keygen -o " + key + " 2>/dev/null");
    std::string identity;
    std::istringstream lines(slurp(key));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("AGE-SECRET-KEY-1", 0) == 0) identity = line;
    auto id = parse_age_identity(identity);
    if (!id) return 1;
    std::vector<UnlockedIdentity> ids{*id};
    const std::string recipient = id->recipient();

    std::string payload(kPayload, '\0');
    crypto::random_fill(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
    std::ofstream(in, std::ios::binary).write(payload.data(), static_cast<std::streamsize>(payload.size()));

    std::string ours;
    double enc_ours = best_seconds([&] { ours = *age_encrypt_to_recipients(std::string_view(payload), {recipient}); });
    bool ok = true, ref_ok = true;
    double dec_ours = best_seconds([&] {
        auto d = decrypt_armored(ours, ids);
        ok = ok && d.ok() && d->size() == payload.size() && std::memcmp(d->data(), payload.data(), payload.size()) == 0;
    });

    const std::string ref_ct = (dir / "ref.age").string(), ref_out = (dir / "ref.out").string();
    double enc_ref = best_seconds([&] { sh("age -a -r " + recipient + " -o " + ref_ct + " " + in); });
    double dec_ref = best_seconds([&] { sh("age -d -i " + key + " -o " + ref_out + " " + ref_ct); });
    ref_ok = slurp(ref_out) == payload;
    fs::remove_all(dir);
    if (!ok || !ref_ok) {
        std::cerr << (ok ? "the reference round trip failed\n" : "the qvl round trip failed\n");
        return 1;
    }

    auto mibs = [](double s) { return static_cast<double>(kPayload) / (1 << 20) / s; };
    std::printf("payload: %zu MiB, armored, best of %d\n", kPayload >> 20, kRounds);
    std::printf("%-8s %14s %14s %8s\n", "", "qvl MiB/s", "age MiB/s", "ratio");
    std::printf("%-8s %14.1f %14.1f %8.2f\n", "encrypt", mibs(enc_ours), mibs(enc_ref), enc_ref / enc_ours);
    std::printf("%-8s %14.1f %14.1f %8.2f\n", "decrypt", mibs(dec_ours), mibs(dec_ref), dec_ref / dec_ours);
    std::printf("(ratio above 1: qvl is faster; the age figures include its process start and file I/O)\n");
    return 0;
}
