// Throughput and peak memory of the vault's age encryption and decryption
// against the reference age command, on one 48 MiB payload, armored on both
// sides, beside the armored limit of the machine: OpenSSL's
// ChaCha20-Poly1305 plus OpenSSL's Base64 over the same bytes.
//
//   age_bench [DIR]                         the whole comparison
//   age_bench encrypt RECIPIENT IN OUT      one encryption in this process
//   age_bench decrypt IDENTITY-FILE IN OUT  one decryption in this process
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include <openssl/evp.h>

#include "vault/age.hpp"

// Measures each direction in two ways: as calls inside this process for speed, and as separate
// processes for peak memory, since this process already holds the payload. main makes a key and a
// random payload in a work directory, times the calls, then starts age and this same binary
// through run, which reads their figures from a pipe. With four arguments main does one operation
// through run_one instead, so the binary serves as its own child. Round trips are compared with
// the payload before a figure is printed.
extern char** environ;

namespace fs = std::filesystem;
using namespace qvl;
using namespace qvl::vault;

namespace {

// 50,331,648 bytes. Its Base64 text, about 67 million characters, still fits the int lengths that
// OpenSSL's block calls take in machine_limits.
constexpr std::size_t kPayload = 48u << 20;
constexpr int kRounds = 5;
constexpr double kMiB = 1 << 20;

// Keeps the minimum rather than the mean, because other load on the machine can only lengthen a
// round. Whatever f does, its checks included, counts in the time.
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

// The noreturn mark lets identity_from_file end in this call without a return value.
[[noreturn]] void die(const std::string& what) {
    std::cerr << "age_bench: " << what << "\n";
    std::exit(1);
}

// A file that cannot be opened gives an empty string, so the callers notice it as a missing
// identity or a failed comparison.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The whole file in a buffer sized once.
template <class Buffer>
Buffer read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) die("cannot read " + path);
    // Growing the buffer while reading would hold two copies at times and raise the peak memory
    // that run_one is started to show.
    Buffer b(fs::file_size(path), '\0');
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

void write_file(const std::string& path, const void* data, std::size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    // One check covers both a failed open and a failed write, as the stream keeps its error state.
    if (!f) die("cannot write " + path);
}

UnlockedIdentity identity_from_file(const std::string& path) {
    std::istringstream lines(slurp(path));
    for (std::string line; std::getline(lines, line);) {
        // Matches at the start of the line only, which passes over the comment lines age-keygen
        // writes above the key. A matching line that does not parse is passed over too.
        if (line.rfind("AGE-SECRET-KEY-1", 0) != 0) continue;
        auto id = parse_age_identity(line);
        if (id) return *id;
    }
    die("no identity in " + path);
}

// What a qvl process does with a file: read, encrypt or decrypt, write.
int run_one(const std::string& mode, const std::string& key, const std::string& in, const std::string& out) {
    // The key argument is a recipient here but the path of an identity file for decryption, which
    // any other mode selects.
    if (mode == "encrypt") {
        auto plain = read_file<SecretBytes>(in);
        auto ct = age_encrypt_to_recipients(ByteView(plain), {key});
        // The exit status 1 travels through spawn_peak to run, which then stops the benchmark.
        if (!ct) return 1;
        write_file(out, ct->data(), ct->size());
        return 0;
    }
    auto armored = read_file<std::string>(in);
    std::vector<UnlockedIdentity> ids{identity_from_file(key)};
    auto plain = decrypt_armored(armored, ids);
    if (!plain) return 1;
    write_file(out, plain->data(), plain->size());
    return 0;
}

struct Process {
    double seconds = 0;
    double peak_mib = 0;
};

// Set in main before the first call of run. It is not const because an argv array needs a mutable
// pointer to it.
std::string spawn_peak;  // bench/spawn_peak.c, built beside this program

// Runs a command through spawn_peak (a process started from this one would
// inherit the peak of its large address space); its wall time and peak
// resident memory.
Process run(const std::vector<std::string>& command) {
    std::vector<char*> args{spawn_peak.data()};
    // The array holds bare pointers into command and spawn_peak, so both must stay unchanged until
    // the process has started. The command begins at index 1, where spawn_peak looks for it.
    for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the figures should arrive in the pipe, so a measured command must write its own output
    // to a file, as the -o option and run_one do.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy of the write end open, the read loop below would never see the end of the
    // output.
    close(fds[1]);
    if (rc != 0) die("cannot start " + spawn_peak);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // spawn_peak hands on the exit status of the command, or 128 when it did not exit normally, so
    // this catches a failure of either one. The message needs a command of at least two words.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("failed: " + command[0] + " " + command[1]);
    Process p;
    long peak_kib = 0;
    if (std::sscanf(out.c_str(), "%lf %ld", &p.seconds, &peak_kib) != 2) die("no figures from spawn_peak");
    // The kernel reports KiB: 51,200 becomes 50 MiB.
    p.peak_mib = static_cast<double>(peak_kib) / 1024;
    return p;
}

// The best time and the largest peak of several runs.
Process run_best(const std::vector<std::string>& argv) {
    // Start values that the first run replaces. The two results may come from different runs.
    Process best{1e30, 0};
    for (int i = 0; i < kRounds; ++i) {
        Process p = run(argv);
        best.seconds = std::min(best.seconds, p.seconds);
        best.peak_mib = std::max(best.peak_mib, p.peak_mib);
    }
    return best;
}

struct Limits {
    double encrypt_seconds, decrypt_seconds;
};

// OpenSSL's own ChaCha20-Poly1305 in 64 KiB chunks and OpenSSL's Base64, each
// over the same bytes as the armored age payload, into memory already in use.
Limits machine_limits(const std::string& payload) {
    std::uint8_t key[32], nonce[12] = {};
    crypto::random_fill(key, sizeof key);
    crypto::ChaChaPoly aead(key);
    const auto* plain = reinterpret_cast<const std::uint8_t*>(payload.data());
    // Rounds up so that a short last chunk still gets its tag: 48 MiB in 64 KiB chunks is 768, and
    // one more byte would make 769.
    const std::size_t chunks = (payload.size() + kAgeChunkSize - 1) / kAgeChunkSize;
    std::vector<std::uint8_t> sealed(payload.size() + chunks * kAgeTagSize);
    std::vector<std::uint8_t> scratch(kAgeChunkSize + kAgeTagSize);
    // The division drops a remainder of one or two bytes, which still encodes to four characters,
    // and EVP_EncodeBlock adds a NUL; the 8 spare bytes cover both.
    std::vector<std::uint8_t> text(sealed.size() / 3 * 4 + 8);
    std::vector<std::uint8_t> decoded(sealed.size() + 8);
    // With in_place each sealed chunk goes to its own slot, a chunk plus a tag apart. Without it
    // all chunks overwrite the one at out, so a single chunk of scratch is enough.
    auto seal_all = [&](std::uint8_t* out, bool in_place) {
        for (std::size_t pos = 0, c = 0; pos < payload.size(); pos += kAgeChunkSize, ++c) {
            std::size_t take = std::min(kAgeChunkSize, payload.size() - pos);
            std::uint8_t* dst = in_place ? out + c * (kAgeChunkSize + kAgeTagSize) : out;
            if (!aead.seal(nonce, ByteView(plain + pos, take), dst)) die("ChaCha20-Poly1305 failed");
        }
    };
    // Fills sealed before the timed parts, since opening and Base64 both read it. The encoding
    // below likewise gives the decoder its text.
    seal_all(sealed.data(), true);
    const int sealed_len = static_cast<int>(sealed.size());
    const int text_len = EVP_EncodeBlock(text.data(), sealed.data(), sealed_len);
    double seal = best_seconds([&] { seal_all(scratch.data(), false); });
    double open = best_seconds([&] {
        // Steps by the sealed chunk size, tag included, to land on the slots seal_all wrote; the
        // last one may be shorter.
        for (std::size_t pos = 0; pos < sealed.size(); pos += kAgeChunkSize + kAgeTagSize) {
            std::size_t take = std::min(kAgeChunkSize + kAgeTagSize, sealed.size() - pos);
            if (!aead.open(nonce, ByteView(sealed.data() + pos, take), scratch.data())) die("open failed");
        }
    });
    double encode = best_seconds([&] { EVP_EncodeBlock(text.data(), sealed.data(), sealed_len); });
    double decode = best_seconds([&] {
        // The returned length counts padding as data, so it may exceed sealed_len by up to two
        // bytes; an error gives -1. Testing for less handles both.
        if (EVP_DecodeBlock(decoded.data(), text.data(), text_len) < sealed_len) die("Base64 failed");
    });
    return {seal + encode, decode + open};
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    // Comes first so that a child started by run does its one operation and none of the setup.
    if (argc == 5) return run_one(argv[1], argv[2], argv[3], argv[4]);
    // The resolved path works from any current directory; it is used to start this program again
    // and to find spawn_peak beside it.
    const fs::path self_path = fs::canonical("/proc/self/exe");
    const std::string self = self_path.string();
    spawn_peak = (self_path.parent_path() / "spawn_peak").string();
    fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qvl-age-bench";
    fs::create_directories(dir);
    const std::string key = (dir / "key.txt").string(), in = (dir / "payload.bin").string();
    // age-keygen refuses to overwrite a file, and a run that ended in die leaves its key behind.
    fs::remove(key);
    if (std::system(("age-keygen -o " + key + " 2>/dev/null").c_str()) != 0) die("age-keygen failed");
    std::vector<UnlockedIdentity> ids{identity_from_file(key)};
    const std::string recipient = ids[0].recipient();

    std::string payload(kPayload, '\0');
    crypto::random_fill(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
    write_file(in, payload.data(), payload.size());

    // Keeps the text of the last round, which the decryption below reads.
    std::string ours;
    double enc_ours = best_seconds([&] {
        auto r = age_encrypt_to_recipients(std::string_view(payload), {recipient});
        if (!r) die("qvl encryption failed");
        ours = std::move(r).value();
    });
    bool ok = true;
    double dec_ours = best_seconds([&] {
        auto d = decrypt_armored(ours, ids);
        // Once false, ok stays false, so a later good round cannot hide a bad one. The size is
        // compared first to keep memcmp within both buffers.
        ok = ok && d.ok() && d->size() == payload.size() && std::memcmp(d->data(), payload.data(), payload.size()) == 0;
    });
    if (!ok) die("the qvl round trip failed");
    const double ciphertext_mib = static_cast<double>(ours.size()) / kMiB;

    const std::string ref_ct = (dir / "ref.age").string(), ref_out = (dir / "ref.out").string();
    const std::string our_ct = (dir / "qvl.age").string(), our_out = (dir / "qvl.out").string();
    // The order matters: each decryption reads the file that the encryption of the same program
    // wrote.
    Process enc_ref = run_best({"age", "-a", "-r", recipient, "-o", ref_ct, in});
    Process dec_ref = run_best({"age", "-d", "-i", key, "-o", ref_out, ref_ct});
    Process enc_proc = run_best({self, "encrypt", recipient, in, our_ct});
    Process dec_proc = run_best({self, "decrypt", key, our_ct, our_out});
    // Both output files lie in the work directory, so they are compared before it is removed.
    if (slurp(ref_out) != payload) die("the reference round trip failed");
    if (slurp(our_out) != payload) die("the qvl process round trip failed");
    fs::remove_all(dir);

    Limits limit = machine_limits(payload);
    auto mibs = [](double s) { return static_cast<double>(kPayload) / kMiB / s; };
    // About 129 MiB here: 48 of plaintext, about 65 of armored text and 16 of allowance.
    const double budget = static_cast<double>(kPayload) / kMiB + ciphertext_mib + 16;
    // Starts at zero so that the report has defined numbers if the load is not available.
    double load[3] = {};
    getloadavg(load, 3);

    std::printf("payload: %zu MiB, armored (%.1f MiB), best of %d; load average %.2f %.2f %.2f\n", kPayload >> 20,
                ciphertext_mib, kRounds, load[0], load[1], load[2]);
    std::printf("%-8s %10s %10s %7s %10s %8s\n", "MiB/s", "qvl", "age", "ratio", "limit", "of limit");
    // The ratio divides the time of age by ours, so above 1 means qvl is faster: 0.4 s against 0.2
    // s prints 2.00.
    std::printf("%-8s %10.1f %10.1f %7.2f %10.1f %7.0f%%\n", "encrypt", mibs(enc_ours), mibs(enc_ref.seconds),
                enc_ref.seconds / enc_ours, mibs(limit.encrypt_seconds), 100 * limit.encrypt_seconds / enc_ours);
    std::printf("%-8s %10.1f %10.1f %7.2f %10.1f %7.0f%%\n", "decrypt", mibs(dec_ours), mibs(dec_ref.seconds),
                dec_ref.seconds / dec_ours, mibs(limit.decrypt_seconds), 100 * limit.decrypt_seconds / dec_ours);
    std::printf("(qvl in process; age as a process with its start and file I/O; limit: OpenSSL ChaCha20-Poly1305\n"
                " plus OpenSSL Base64 over the same bytes)\n");
    std::printf("%-8s %10s %10s %10s\n", "peak RSS", "qvl MiB", "age MiB", "budget");
    std::printf("%-8s %10.1f %10.1f %10.1f\n", "encrypt", enc_proc.peak_mib, enc_ref.peak_mib, budget);
    std::printf("%-8s %10.1f %10.1f %10.1f\n", "decrypt", dec_proc.peak_mib, dec_ref.peak_mib, budget);
    std::printf("(both as processes that read the input file and write the output file; budget: plaintext\n"
                " plus ciphertext plus 16 MiB)\n");

    auto goal = [&](const char* what, double ours_s, double ref_s, double limit_s, double peak) {
        // All times are seconds for the same payload, so a larger quotient is better. With ours at
        // 0.2 s, age must need about 0.3 s or more and the limit 0.1 s or more.
        bool speed = ref_s / ours_s >= 1.5, near = limit_s / ours_s >= 0.5, memory = peak <= budget;
        std::printf("goals, %s: 1.5x age %s, half the limit %s, memory %s\n", what, verdict(speed), verdict(near),
                    verdict(memory));
    };
    goal("encrypt", enc_ours, enc_ref.seconds, limit.encrypt_seconds, enc_proc.peak_mib);
    goal("decrypt", dec_ours, dec_ref.seconds, limit.decrypt_seconds, dec_proc.peak_mib);
    return 0;
}
