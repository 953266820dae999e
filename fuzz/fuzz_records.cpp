// The readers of the service's answers: the first byte picks the record (its
// top bit asks for the duplicate-marking parse), the rest is the answer body.
// Answers that carry secrets go to the program's own reader, as the client
// reads them.
#include <cstdint>
#include <cstdlib>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/lease_calls.hpp"
#include "auth/sign_in.hpp"
#include "error/api_error.hpp"
#include "support.hpp"

using namespace qvl;
using namespace qvl::api;

namespace {

template <class T>
void read(const json& v) {
    (void)T::deserialize(v);
}

void read_record_type(std::size_t type, const json& v) {
    switch (type) {
    case 0: {
        auto asset = Asset::deserialize(v);
        if (asset) {
            (void)asset->to_json().dump();
            (void)asset->creator_label();
        }
        break;
    }
    case 1: (void)read_asset_list(v); break;
    case 2: {
        auto va = ViewerAccess::deserialize(v);
        if (va) (void)ViewerAccess::to_json(*va).dump();
        break;
    }
    case 3: read<VaultIntegrity>(v); break;
    case 4: read<StoredAttachment>(v); break;
    case 5: read<SecretResponse>(v); break;
    case 6: read<Team>(v); break;
    case 7: (void)read_team_list(v); break;
    case 8: {
        auto w = RecipientWire::deserialize(v);
        if (w) (void)Recipient::from_wire(w.take());
        break;
    }
    case 9: (void)read_recipient_list(v); break;
    case 10: read<MetaLimits>(v); break;
    case 11: read<UserSummary>(v); break;
    case 12: read<WhoamiToken>(v); break;
    case 13: read<Whoami>(v); break;
    case 14: read<AccessRequest>(v); break;
    case 15: read<AccessRequestList>(v); break;
    case 16: read<Recipients>(v); break;
    case 20: read<DeviceAuthorization>(v); break;
    case 21: read<UnlockRequestKeyring>(v); break;
    case 22: read<UnlockRequestCreated>(v); break;
    case 23: {
        (void)parse_error_body(v);
        for (std::uint16_t status : {400, 401, 403, 404, 409, 410, 423, 429, 500})
            (void)map_api_error(status, v);
        break;
    }
    default: break;
    }
}

// The answers that carry secrets; false for the others.
bool read_secret_answer(std::size_t type, const SecretBytes& body, bool mark_duplicates) {
    try {
        switch (type) {
        case 17: (void)UnlockMethod::deserialize(parse_secure_answer(body, mark_duplicates)); return true;
        case 18: (void)Identity::deserialize(parse_secure_answer(body, mark_duplicates)); return true;
        case 19: (void)read_identity_answer(body); return true;
        case 24: (void)read_device_token(body); return true;
        case 25: (void)read_lease_created(body); return true;
        case 26: (void)read_ring_lease_created(body); return true;
        case 27: (void)read_lease_share(body); return true;
        case 28: (void)read_ring_lease_share(body); return true;
        default: return false;
        }
    } catch (const CliError&) {
        return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t type = (data[0] & 0x7f) % fuzz::kRecordCount;
    const bool mark_duplicates = (data[0] & 0x80) != 0;
    SecretBytes body(data + 1, data + size);
    if (read_secret_answer(type, body, mark_duplicates)) return 0;
    json v = parse_answer(body, mark_duplicates);
    read_record_type(type, v);
    wipe_json_strings(v);
    return 0;
}
