// The third-party age conformance vectors in tests/data/age-vectors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "vault/age.hpp"
#include "vault/armor.hpp"
#include "vault/crypto.hpp"

using namespace qvl;
using namespace qvl::vault;

namespace {

// One vector file: the "key: value" lines of its head and the age file that follows them.
struct Vector {
    std::string name;
    std::string expect;
    // The expected SHA-256 of the released plaintext in hex. When it is absent, only the outcome
    // is compared.
    std::optional<std::string> payload;
    std::vector<std::string> identities;
    std::vector<std::string> passphrases;
    bool armored = false;
    std::string body;
};

// Hands zlib the whole input at once and collects the output through a fixed buffer. The loop goes
// on only while zlib reports progress, so truncated or corrupt input ends it, and the check after
// it records the failure.
std::string inflate_all(const std::string& in) {
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    // The cast is needed because next_in may be declared without const; inflate only reads from
    // it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[65536];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        // The bytes produced in a pass are the buffer size less what is left: with 65436 left, 100
        // are appended. This runs before the loop condition, so the last partial buffer is kept.
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

std::optional<Vector> load(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    // The first blank line ends the head. Later ones belong to the body, which is taken as raw
    // bytes.
    std::size_t end = all.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    Vector v;
    v.name = p.filename().string();
    bool compressed = false;
    std::istringstream head(all.substr(0, end));
    std::string line;
    while (std::getline(head, line)) {
        auto colon = line.find(": ");
        if (colon == std::string::npos) return std::nullopt;
        std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        if (key == "expect") v.expect = value;
        else if (key == "payload") v.payload = value;
        else if (key == "identity") v.identities.push_back(value);
        else if (key == "passphrase") v.passphrases.push_back(value);
        else if (key == "armored") v.armored = value == "yes";
        else if (key == "compressed") compressed = value == "zlib";
        else if (key != "file key" && key != "comment") return std::nullopt;  // unknown keys: skip the file
    }
    v.body = all.substr(end + 2);
    // Decompression comes before any armor handling, so an armored and compressed vector is
    // inflated first.
    if (compressed) v.body = inflate_all(v.body);
    return v;
}

// Translates the reader's failure kinds into the words used by the vectors. Kinds not listed count
// as header failures.
std::string outcome_of(const AgeFailure& f) {
    switch (f.kind) {
        case AgeFailure::Kind::NoMatch: return "no match";
        case AgeFailure::Kind::Mac: return "HMAC failure";
        case AgeFailure::Kind::Payload: return "payload failure";
        default: return "header failure";
    }
}

// Where the program's strict armor gives another outcome than the vectors,
// which follow a more lenient armor reader.
const std::map<std::string, std::string> kStrictArmor = {
    {"armor_crlf", "armor failure"},                // carriage returns are refused
    {"armor_no_eol", "armor failure"},              // the final line feed is required
    {"armor_whitespace_outside", "armor failure"},  // nothing may surround the armor
    {"armor_empty", "armor failure"},               // an empty body is not armor
};

struct VectorRun {
    std::string outcome;
    std::string released;  // hex SHA-256 of the plaintext released
};

// Runs one vector through the reader, in 4 KiB pieces or in one call, and reports the outcome with
// a hash of the plaintext that came out.
VectorRun run_vector(const Vector& v, bool small_reads) {
    ByteView file = bytes_of(v.body);
    // Declared outside the branch because file becomes a view of these bytes and must not outlive
    // them.
    std::optional<SecretBytes> dearmored;
    if (v.armored) {
        dearmored = armor_decode(v.body);
        if (!dearmored) return {"armor failure", ""};
        file = *dearmored;
    }
    std::vector<UnlockedIdentity> ids;
    for (const auto& t : v.identities) {
        auto id = parse_age_identity(t);
        EXPECT_TRUE(id.ok()) << v.name;
        if (id) ids.push_back(*id);
    }
    // Armored files are read once de-armored and once decoded as they are read.
    AgeInput input = v.armored && !small_reads ? *AgeInput::armored(v.body) : AgeInput::binary(file);
    auto reader = v.passphrases.empty() ? AgeReader::open(std::move(input), ids)
                                        : AgeReader::open_with_passphrase(std::move(input), v.passphrases.front());
    // A failure while opening releases no plaintext, so the hash is left as an empty string. Once
    // a reader exists there is always a hash, even of zero bytes.
    if (!reader) return {outcome_of(reader.error()), ""};
    crypto::Sha256 hash;
    std::string outcome = "success";
    if (small_reads) {
        std::uint8_t buf[4096];
        while (true) {
            // A failure partway keeps what earlier reads delivered in the hash, so plaintext
            // released ahead of a bad chunk still counts.
            auto n = reader->read(buf, sizeof buf);
            if (!n) {
                outcome = outcome_of(n.error());
                break;
            }
            if (*n == 0) break;
            hash.update(ByteView(buf, *n));
        }
    } else {
        SecretBytes out;
        auto r = reader->read_all(out);
        if (!r) outcome = outcome_of(r.error());
        // The buffer is hashed after a failure too, to match the piecewise path above.
        hash.update(out);
    }
    return {outcome, hex_lower(hash.finish())};
}

}  // namespace

TEST(VaultAgeVectors, EveryVectorGivesItsOutcome) {
    std::filesystem::path dir = std::filesystem::path(QVL_TEST_DATA_DIR) / "age-vectors";
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename() == "README.md") continue;
        auto v = load(entry.path());
        if (!v) continue;
        // Post-quantum hybrid identities are not a recipient type of this program.
        if (std::any_of(v->identities.begin(), v->identities.end(),
                        [](const std::string& t) { return t.rfind("AGE-SECRET-KEY-1", 0) != 0; }))
            continue;
        std::string want = v->expect;
        // The program's own armor rules override the outcome given in the vector file.
        if (auto it = kStrictArmor.find(v->name); it != kStrictArmor.end()) want = it->second;
        // Both ways of reading must give the same outcome and release the same plaintext.
        for (bool small : {true, false}) {
            VectorRun r = run_vector(*v, small);
            EXPECT_EQ(r.outcome, want) << v->name << (small ? " (4 KiB reads)" : " (read_all)");
            // For other outcomes the released hash is not compared, as the payload was never
            // reached.
            if (v->payload && (r.outcome == "success" || r.outcome == "payload failure")) {
                EXPECT_EQ(r.released, *v->payload) << v->name << (small ? " (4 KiB reads)" : " (read_all)");
            }
        }
        ++checked;
    }
    // Skipped files are not counted, so this floor keeps the test from passing when the directory
    // is nearly empty or most files fail to load. A vector counts once although it runs twice.
    EXPECT_GE(checked, 100);
}
