/*
 * Builds the discovery requests as octet frames and splits a master's answer into its fields. Each
 * request starts from the same magic octets and grows by appending, so the order of the inserts
 * alone fixes every offset.
 */
#include "turck/engine/discovery.hpp"

#include <algorithm>
#include <iterator>

namespace korvane::turck {

namespace {

constexpr std::uint8_t kMagic[] = {0x5E, 0x13, 0x06, 0x03};
constexpr std::size_t kRepeats = 57;

Frame with_magic(std::initializer_list<std::uint8_t> more) {
    Frame f(std::size(kMagic) + more.size());
    // The inner copy returns the position after the magic, where the outer one goes on.
    std::copy(more.begin(), more.end(), std::copy(std::begin(kMagic), std::end(kMagic), f.begin()));
    return f;
}

} // namespace

Frame discovery_request_short() {
    Frame f = with_magic({0x02, 0x01, 0x01});
    for (std::size_t i = 0; i < kRepeats; ++i) f.insert(f.end(), {'x', '0', '0'});
    return f;
}

Frame discovery_request_addressed(std::span<const std::uint8_t, kMacSize> mac) {
    Frame f = with_magic({0x04, 0x01, 0x0C});
    f.insert(f.end(), 13, 0);
    f.insert(f.end(), mac.begin(), mac.end());
    // 7 + 13 + 6 octets stand before these zeros, so the request id lands at 26 + 115 = 141.
    f.insert(f.end(), 115, 0);
    f.push_back(kRequestId);
    f.insert(f.end(), {0x00, 0x01, 0x00, 0x00, 0x00, 0x6C});
    f.insert(f.end(), 107, 0);
    return f;
}

Frame discovery_request_unused() {
    Frame f = with_magic({0x02, 0x01, 0x01});
    for (std::size_t i = 0; i < kRepeats; ++i) f.insert(f.end(), {0x78, 0x00});
    return f;
}

DiscoveryAnswer parse_discovery_answer(Bytes answer) {
    // Checked first: the fixed offsets below rely on this length.
    if (answer.size() != kAnswerSize) throw DiscoveryError(DiscoveryFault::bad_length);
    constexpr std::uint8_t prefix[] = {0x5E, 0x13, 0x06, 0x03, 0x04};
    for (std::size_t i = 0; i < sizeof prefix; ++i)
        if (answer[i] != prefix[i]) throw DiscoveryError(DiscoveryFault::bad_prefix);
    // The fields are views into answer, whose octets must outlive the result.
    return {answer.subspan(8, 4), answer.subspan(20, kMacSize),
            before_zero(answer.subspan(44, 97)), before_zero(answer.subspan(148)), answer[141]};
}

} // namespace korvane::turck
