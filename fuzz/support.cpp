/*
 * Gives fuzz code one temporary directory per process, a raw file writer and identities built from
 * constant secrets. The directory is made on the first scratch_dir call and deleted by an exit
 * handler. RelayFixture fills its request and approval from the same ids, so the two agree with
 * each other.
 */
#include "support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qvl::fuzz {

namespace fs = std::filesystem;

const fs::path& scratch_dir() {
    static const fs::path dir = [] {
        // Memory-backed when possible: the config target syncs every file it saves.
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                                  ? fs::path("/dev/shm")
                                  : fs::temp_directory_path();
        std::string tmpl = (base / "qvl-fuzz-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so tmpl holds the real name afterwards.
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        // Static because the handler given to atexit cannot capture. It is constructed before the
        // handler is registered, so it is destroyed only after the handler has run.
        static fs::path made;
        made = tmpl;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(made, ec);
        });
        return made;
    }();
    return dir;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
    // A symbolic link as the last path component makes the open fail, and so throws.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + path.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

vault::UnlockedIdentity fixed_identity(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret;
    secret.fill(seed);
    return vault::UnlockedIdentity::from_secret(secret.data());
}

RelayFixture::RelayFixture(bool keyring) {
    request.requestId = "AbCdEfGhIjKlMnOpQrStUv";
    request.purpose = keyring ? "keyring" : "personal";
    request.identityId = "ident1";
    request.expiresAt = "2099-01-01T00:00:00Z";
    approved.approvedAt = "2026-01-01T00:00:00Z";
    approved.identity = {"ident1", personal.recipient()};
    if (keyring) {
        // The request's "gen2" is the generation flagged true in the approval.
        request.keyring = api::UnlockRequestKeyring{"kr1", "Ops", "", "team1", "", "gen2"};
        approved.keyring =
            relay::UnlockPollKeyring{"team1", "kr1", {{"gen1", gen1.recipient(), false}, {"gen2", gen2.recipient(), true}}};
    }
}

}  // namespace qvl::fuzz
