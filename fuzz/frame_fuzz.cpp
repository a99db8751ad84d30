// Fuzzes the frame codec's receive side: the de-stuffer fed in chunks of any
// size, then the frame check. Garbage is refused without harm; and a frame
// made by the sender, however it is chunked, comes back as its payload.
//
// Input: byte 0 picks the mode (bit 0: round trip) and the CRC check
// (bit 1: off); byte 1 seeds the chunk sizes; the rest is the reply bytes
// (garbage mode) or the payload (round-trip mode).
#include <cstdint>
#include <cstdlib>

#include "bootloader/link/msg.h"
#include "util/console.h"

namespace {

// Feeds `bytes` to a de-stuffer in chunks of 1..16 bytes, stopping where the
// de-stuffer says the reply is complete, as the link's send does.
msg::UnescapeDle feed(const kavrin::Bytes& bytes, uint8_t seed) {
    msg::UnescapeDle reply;
    size_t at = 0;
    while (at < bytes.size()) {
        seed = static_cast<uint8_t>(seed * 109 + 89);
        size_t n = std::min<size_t>(1 + seed % 16, bytes.size() - at);
        kavrin::Bytes chunk(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
        at += n;
        if (reply.add(chunk)) break;
    }
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavrin::set_console_sink([](std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const bool round_trip = data[0] & 1;
    const bool calccrc = !(data[0] & 2);
    const kavrin::Bytes body(data + 2, data + size);

    if (!round_trip) {
        auto reply = feed(body, data[1]);
        auto payload = msg::_check_frame(reply.getdata(), calccrc);
        // What is accepted fits inside what was gathered.
        if (payload && payload->size() + 2 > reply.getdata().size()) std::abort();
        return 0;
    }

    auto frame = msg::_create_frame(body);
    auto reply = feed(frame, data[1]);
    auto payload = msg::_check_frame(reply.getdata(), true);
    if (!payload || *payload != body) std::abort();
    return 0;
}
