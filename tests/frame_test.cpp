// The frame codec of the bootloader protocol: CRC, framing and escaping,
// gathering a reply from the link, and the checks on a reply.
#include <gtest/gtest.h>

#include <random>

#include "bootloader/link/crc16.h"
#include "bootloader/link/msg.h"
#include "msg_fake_transport.h"
#include "util/clock.h"
#include "util/console.h"

using kavrin::Bytes;
using msg_test::FakeTransport;
using msg_test::LinkWithFake;

namespace {

// Takes ints so that plain literals, and characters such as 'x', need no cast. Each is converted
// to a byte by the range constructor, so a value above 0xFF would lose its high bits without a
// warning.
Bytes hex(std::initializer_list<int> values) { return Bytes(values.begin(), values.end()); }

class FrameLink : public msg_test::LinkFixture {};

}  // namespace

TEST(Crc16, XmodemCheckValueLowByteFirst) {
    EXPECT_EQ(crc16::crc16_value(kavrin::to_bytes("123456789")), 0x31C3);
    // The same CRC as bytes in frame order: 0x31C3 becomes C3 31. An empty input leaves the CRC at
    // zero, which is why an empty payload is framed as 0F 00 00 04.
    EXPECT_EQ(crc16::crc16(kavrin::to_bytes("123456789")), hex({0xC3, 0x31}));
    EXPECT_EQ(crc16::crc16({}), hex({0x00, 0x00}));
    // This CRC holds a 05, the escape value itself; the same payload is framed below to show that
    // CRC bytes are escaped too.
    EXPECT_EQ(crc16::crc16(hex({0x03, 0x05})), hex({0xF6, 0x05}));
}

// The CRC is taken over the payload before escaping, then payload and CRC are escaped together
// between an unescaped 0F and 04. Payload 0F has the CRC bytes EF F1, so it goes out as 0F, 05 0F,
// EF F1, 04.
TEST(CreateFrame, RequestsByteForByte) {
    struct Case {
        Bytes payload;
        Bytes frame;
    };
    const Case cases[] = {
        {hex({0x00}), hex({0x0F, 0x00, 0x00, 0x00, 0x04})},
        {hex({0x08}), hex({0x0F, 0x08, 0x08, 0x81, 0x04})},
        {hex({0x0F}), hex({0x0F, 0x05, 0x0F, 0xEF, 0xF1, 0x04})},
        {hex({0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}),
         hex({0x0F, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xE5, 0x59, 0x04})},
        {hex({0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x04}),
         hex({0x0F, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x05, 0x04, 0x60, 0x35, 0x04})},
        {hex({0x03, 0x05}), hex({0x0F, 0x03, 0x05, 0x05, 0xF6, 0x05, 0x05, 0x04})},  // escaped CRC bytes
        {hex({}), hex({0x0F, 0x00, 0x00, 0x04})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(msg::_create_frame(c.payload), c.frame) << kavrin::sequence_form(c.payload);
    }
}

// The check works on data already unescaped, from the 0F up to and including the 04. Each failure
// has its own console text, and the result is absent rather than empty.
TEST(CheckFrame, FailuresPrintTheirReasonAndGiveNothing) {
    Bytes forty(40);
    forty[0] = 0x0F;
    // Index 4 holds a 04, yet the frame counts as unended: only the last value, here 39, is looked
    // at, because an unescaped 04 further in may be payload. The console shows just the last 30 of
    // the 40 values.
    for (size_t i = 1; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(i);
    struct Case {
        Bytes gathered;
        std::string console;
    };
    const Case cases[] = {
        {hex({0x0F, 0x04}), "\n**** Check frame: too short frame! ****\n 2 [15, 4]\n"},
        {hex({0x0F, 0x01, 0x02}),
         "\n**** Check frame: frame error, no end ETX! **** 3\nBoot loader got invalid crc:\n[15, 1, 2]\n"},
        {forty,
         "\n**** Check frame: frame error, no end ETX! **** 40\n[10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, "
         "22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39]\n"},
        {hex({0x0F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x00, 0x00, 0x04}),
         "**** Check frame: crc error! len=13 [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] ****\n"},
        // One value between start and end has no room for a CRC.
        {hex({0x0F, 0x07, 0x04}), "**** Check frame: crc error! len=1 [7] ****\n"},
    };
    for (const auto& c : cases) {
        kavrin::ConsoleCapture console;
        EXPECT_FALSE(msg::_check_frame(c.gathered).has_value()) << kavrin::sequence_form(c.gathered);
        EXPECT_EQ(console.text(), c.console);
    }
}

TEST(CheckFrame, WithoutCrcCheckGivesContentWithCrcBytes) {
    kavrin::ConsoleCapture console;
    EXPECT_EQ(msg::_check_frame(hex({0x0F, 0x01, 0x02, 0xAA, 0xBB, 0x04}), false), hex({0x01, 0x02, 0xAA, 0xBB}));
    EXPECT_EQ(console.text(), "");
}

// add() returns true once gathering is over, either at an unescaped 04 or at a first byte that is
// not 0F. The gathered data keeps both the 0F and the 04, as the frame check expects them.
TEST(UnescapeDle, EscapeCarriesOverChunksAndEndDropsTheRest) {
    msg::UnescapeDle u;
    EXPECT_FALSE(u.add(hex({0x0F, 0x01, 0x05})));  // chunk ends right after a DLE
    EXPECT_FALSE(u.add(hex({0x04, 0x0F})));        // escaped ETX and an unescaped STX are data
    // The first 04 was escaped by the 05 that closed the first chunk, so this unescaped one is the
    // end; 99 and 98 after it are dropped.
    EXPECT_TRUE(u.add(hex({0x02, 0x04, 0x99, 0x98})));
    EXPECT_EQ(u.getdata(), hex({0x0F, 0x01, 0x04, 0x0F, 0x02, 0x04}));

    msg::UnescapeDle stray;
    // A wrong first byte finishes at once and leaves nothing gathered, even though a whole valid
    // frame follows it.
    EXPECT_TRUE(stray.add(hex({'x', 0x0F, 0x00, 0x00, 0x04})));
    EXPECT_TRUE(stray.getdata().empty());
}

TEST_F(FrameLink, EmptyPayloadRoundTripIsEmptyNotAbsent) {
    port().arrive(msg_test::text_of({0x0F, 0x00, 0x00, 0x04}));
    kavrin::ConsoleCapture console;
    auto reply = msg::send({});
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->empty());
    ASSERT_EQ(port().writes.size(), 1u);
    EXPECT_EQ(port().writes[0], msg_test::text_of({0x0F, 0x00, 0x00, 0x04}));
    // rfind with position 0 can match only at the very start, so this is a prefix test; the rest
    // of the line holds the measured time.
    EXPECT_EQ(console.text().rfind("receive: len=0 time=0.", 0), 0u) << console.text();
}

TEST_F(FrameLink, ReplySplitAtEveryPointGivesTheSamePayload) {
    // Payload and CRC both hold escaped control values, an escaped 04 among them.
    const Bytes payload = hex({0x01, 0x04, 0x0F, 0x05, 0x22, 0x03, 0x05});
    const std::string frame = kavrin::to_text(msg::_create_frame(payload));
    // Both parts are non-empty at every cut. Cut 3 leaves 0F 01 05 and then 04, where losing the
    // pending escape would make that 04 look like the end.
    for (size_t cut = 1; cut < frame.size(); ++cut) {
        port().arrive(frame.substr(0, cut));
        port().arrive(frame.substr(cut), 0.005);
        kavrin::ConsoleCapture console;
        auto reply = msg::send(hex({0x00}));
        // An absent reply compares unequal to any payload, so this also checks that there was one.
        EXPECT_EQ(reply, payload) << "cut after " << cut << ": " << console.text();
    }
}

TEST_F(FrameLink, RandomPayloadsInRandomChunksRoundTrip) {
    // The fixed seed repeats the same payloads and cuts on every run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        Bytes payload(random() % 40);
        // About one value in eight is drawn from 4 to 15, a range holding 04, 05 and 0F, so that
        // escaping is exercised often.
        for (auto& v : payload) v = static_cast<uint8_t>(random() % 8 == 0 ? 4 + random() % 12 : random());
        std::string frame = kavrin::to_text(msg::_create_frame(payload));
        while (!frame.empty()) {
            // At least one byte is taken each time, so the loop ends.
            size_t n = 1 + random() % frame.size();
            port().arrive(frame.substr(0, n));
            frame.erase(0, n);
        }
        kavrin::ConsoleCapture console;
        EXPECT_EQ(msg::send(hex({0x00})), payload) << kavrin::sequence_form(payload);
    }
}

TEST_F(FrameLink, BytesAfterTheEndAreDropped) {
    port().arrive(kavrin::to_text(msg::_create_frame(hex({0x42}))) + "\x0F\x33\x04");
    kavrin::ConsoleCapture console;
    EXPECT_EQ(msg::send(hex({0x00})), hex({0x42}));
    // The second frame must be gone from the port as well, or it would be taken as the start of
    // the next reply.
    EXPECT_EQ(port().pending(), 0u);
}

TEST_F(FrameLink, StrayFirstByteEndsTheWaitAtOnce) {
    port().arrive("x" + kavrin::to_text(msg::_create_frame(hex({0x42}))));
    kavrin::ConsoleCapture console;
    double start = kavrin::now();
    EXPECT_FALSE(msg::send(hex({0x00}), 3.0).has_value());
    // Far below the 3 second time-out: the stray byte itself ends the wait.
    EXPECT_LT(kavrin::now() - start, 1.0);
    EXPECT_EQ(console.text(), "send: Error: did not receive any data!\n");
}

TEST_F(FrameLink, SilenceTimesOutWithNoDataLine) {
    kavrin::ConsoleCapture console;
    double start = kavrin::now();
    EXPECT_FALSE(msg::send(hex({0x00}), 1.0).has_value());
    EXPECT_GE(kavrin::now() - start, 1.0);
    EXPECT_EQ(console.text(), "send: Error: did not receive any data!\n");
    // The wait is made of many short reads, so the time-out is noticed within about one read of
    // 0.01 s.
    for (const auto& [length, timeout] : port().reads) {
        EXPECT_EQ(length, 1024u);
        EXPECT_DOUBLE_EQ(timeout, 0.01);
    }
}

TEST_F(FrameLink, ReplyWithoutEndWaitsForTheTimeOut) {
    // A start followed by 44 values with no 04 among them, so the last 30 shown on the console are
    // all 0x11.
    Bytes unended(45, 0x11);
    unended[0] = 0x0F;
    port().arrive(kavrin::to_text(unended));
    kavrin::ConsoleCapture console;
    double start = kavrin::now();
    EXPECT_FALSE(msg::send(hex({0x00}), 0.5).has_value());
    EXPECT_GE(kavrin::now() - start, 0.5);
    EXPECT_EQ(console.text(), "\n**** Check frame: frame error, no end ETX! **** 45\n" +
                                  kavrin::sequence_form(Bytes(30, 0x11)) + "\n");
}

TEST_F(FrameLink, CrcErrorAndUncheckedReply) {
    // The two zeros stand where the CRC belongs and do not match the payload 01 02.
    const std::string bad = msg_test::text_of({0x0F, 0x01, 0x02, 0x00, 0x00, 0x04});
    port().arrive(bad);
    {
        kavrin::ConsoleCapture console;
        EXPECT_FALSE(msg::send(hex({0x00})).has_value());
        EXPECT_EQ(console.text(), "**** Check frame: crc error! len=4 [1, 2, 0, 0] ****\n");
    }
    port().arrive(bad);
    kavrin::ConsoleCapture console;
    // With the CRC check off the reply is accepted, but its last two values are still the CRC
    // bytes; the caller has to strip them.
    EXPECT_EQ(msg::send(hex({0x00}), 3.0, false), hex({0x01, 0x02, 0x00, 0x00}));
    EXPECT_EQ(console.text().rfind("receive: len=4 time=", 0), 0u);
}

TEST_F(FrameLink, WithoutReplyNothingIsRead) {
    // A complete reply is ready, so the empty list of reads below shows that send() did not look
    // for it.
    port().arrive(kavrin::to_text(msg::_create_frame(hex({0x42}))));
    kavrin::ConsoleCapture console;
    EXPECT_FALSE(msg::send(hex({0x08}), 3.0, true, false).has_value());
    EXPECT_TRUE(port().reads.empty());
    EXPECT_EQ(port().writes.back(), msg_test::text_of({0x0F, 0x08, 0x08, 0x81, 0x04}));
    EXPECT_EQ(console.text(), "");
}

TEST_F(FrameLink, GarbageNeverCrashesOrHangs) {
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        // The length may be 0, which makes the round a case of silence.
        std::string junk(random() % 300, '\0');
        for (auto& c : junk) c = static_cast<char>(random() % 4 == 0 ? 4 + random() % 12 : random());
        // Without a leading 0F most junk would be dropped at its first byte and never reach the
        // unescaping and the frame check.
        if (random() % 2) junk.insert(0, 1, '\x0F');
        port().arrive(junk);
        kavrin::ConsoleCapture console;
        msg::send(hex({0x00}), 0.05);
        EXPECT_FALSE(console.text().empty());  // every outcome is reported
        // Clears what this round left over, so that it cannot become the start of the next one.
        port().arrivals.clear();
    }
}
