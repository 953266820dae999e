// The browser unlock's records: the first byte picks the service's poll
// answer, an envelope plaintext (sealed here to the fixed one-time key, so
// the strict envelope reader and its checks see it), or the armored
// envelope as received; its low bit picks a personal or keyring request.
#include <cstdint>
#include <cstdlib>

#include "api/client.hpp"
#include "relay/envelope.hpp"
#include "support.hpp"

using namespace qvl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::RelayFixture personal(false);
    static const fuzz::RelayFixture keyring(true);
    if (size == 0) return 0;
    const fuzz::RelayFixture& fx = (data[0] & 1) ? keyring : personal;
    const unsigned mode = (data[0] >> 1) % 3;
    const std::string_view body = fuzz::text_of(data + 1, size - 1);

    if (mode == 0) {
        api::json v = api::parse_answer(secret_bytes(body), true);
        (void)relay::UnlockPoll::deserialize(v);
        return 0;
    }
    std::string armored;
    if (mode == 1) {
        auto sealed = vault::age_encrypt_to_recipients(body, {fx.oneTime.recipient()});
        if (!sealed) std::abort();
        armored = std::move(sealed.value());
    } else {
        armored = std::string(body);
    }
    auto result = relay::decrypt_unlock_envelope(armored, fx.oneTime.secret(), fx.userId, fx.oneTime.recipient(),
                                                 fx.request, fx.approved);
    if (result.delivery) {
        // What passes must be what was approved.
        if (auto* p = std::get_if<relay::PersonalDelivery>(&*result.delivery)) {
            if (p->identity.publicKey != fx.approved.identity.publicKey) std::abort();
        } else {
            const auto& k = std::get<relay::KeyringDelivery>(*result.delivery);
            if (!fx.approved.keyring || k.keyringId != fx.approved.keyring->keyringId) std::abort();
        }
    }
    return 0;
}
