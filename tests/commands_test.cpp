// The bootloader's command set: request payloads and frames, the erase
// pieces and block counts, the write and read limits and retries, the
// information record and the EEPROM dump. The unit is a transport that
// answers each request frame through a scripted responder.
#include <gtest/gtest.h>

#include "support/test_folder.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "bootloader/protocol/commands.h"
#include "bootloader/link/msg.h"
#include "sim/bootloader_fw.h"
#include "util/clock.h"
#include "util/virtual_clock.h"
#include "util/console.h"

using kavrin::Bytes;

namespace {

// Decodes one request frame as the bootloader would (payload without CRC).
Bytes payload_of(const std::string& frame) {
    Bytes out;
    bool escaped = false;
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
        auto b = static_cast<uint8_t>(frame[i]);
        if (!escaped && b == msg::DLE) {
            escaped = true;
            continue;
        }
        escaped = false;
        out.push_back(b);
    }
    out.resize(out.size() - 2);
    return out;
}

// Answers each written frame with the responder's payload (framed), or with
// nothing; reads wait out their time-out on the clock when nothing is there.
class RespondingTransport final : public kavrin::Transport {
public:
    using Responder = std::function<std::optional<Bytes>(const Bytes& request, int nth)>;
    Responder responder;
    std::vector<std::string> frames;  // as written
    std::vector<Bytes> requests;      // decoded payloads
    std::string pending;

    bool connect(int, int) override { return true; }
    bool isconnected() override { return true; }
    bool get_version() override { return true; }
    void set_baudrate(int) override {}
    void set_baudrate_now(int) override {}
    void write(const std::string& data) override {
        frames.push_back(data);
        requests.push_back(payload_of(data));
        if (!responder) return;
        if (auto reply = responder(requests.back(), static_cast<int>(requests.size()))) {
            for (uint8_t b : kavrin::sim::encode_frame(*reply)) pending.push_back(static_cast<char>(b));
        }
    }
    std::string read(size_t length, double timeout) override {
        if (pending.empty()) {
            kavrin::sleep(timeout);
            return {};
        }
        std::string taken = pending.substr(0, length);
        pending.erase(0, taken.size());
        return taken;
    }
    void release() override {}
    void close() override {}
};

// The link's comport is a RespondingTransport, on the virtual clock, with the
// console captured.
class Commands : public ::testing::Test {
protected:
    kavrin::VirtualClock vclock;
    kavrin::ClockGuard guard{vclock};
    RespondingTransport* unit = nullptr;
    std::unique_ptr<kavrin::ConsoleCapture> console;

    void SetUp() override {
        msg::set_usb_factory([this] {
            auto made = std::make_unique<RespondingTransport>();
            unit = made.get();
            return made;
        });
        {
            kavrin::ConsoleCapture quiet;
            msg::init(true);
        }
        msg::set_usb_factory(nullptr);
        console = std::make_unique<kavrin::ConsoleCapture>();
    }
    void TearDown() override { console.reset(); }

    void answer(RespondingTransport::Responder r) { unit->responder = std::move(r); }
    // Acknowledges erase and write requests, answers reads with `count`
    // bytes of a pattern.
    void answer_like_a_bootloader() {
        answer([](const Bytes& req, int) -> std::optional<Bytes> {
            if (req[0] == 3 || req[0] == 4) return Bytes{req[0]};
            if (req[0] == 1 || req[0] == 5) {
                size_t count = req[5] | (req[6] << 8);
                Bytes data(count);
                for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>(i * 3);
                return data;
            }
            return std::nullopt;
        });
    }
    std::string text() const { return console->text(); }
};

Bytes info_reply(uint16_t version, uint8_t hw = 47, uint8_t rev = 1) {
    return {0x00, 0x06, static_cast<uint8_t>(version & 0xFF), static_cast<uint8_t>(version >> 8),
            hw, rev, 0xC0, 0x61, 0x34, 0x12};
}

uint32_t address_of(const Bytes& req) { return req[1] | (req[2] << 8) | (req[3] << 16); }

}  // namespace

// ---- payloads and frames ----------------------------------------------------------------

TEST(CommandsPayloads, RequestsAndTheirFramesByteForByte) {
    using namespace commands;
    struct Case {
        const char* what;
        Bytes payload;
        Bytes expected_payload;
        Bytes expected_frame;  // empty: not checked
    };
    const Case cases[] = {
        {"information", request_read_bootloader_information(), {0}, {0x0F, 0x00, 0x00, 0x00, 0x04}},
        {"start application", request_run_application(), {8}, {0x0F, 0x08, 0x08, 0x81, 0x04}},
        {"read 1024 at 0x0600: count 00 04, the 04 escaped", request_read_flash(0x0600, 1024),
         {1, 0x00, 0x06, 0x00, 0x00, 0x00, 0x04},
         {0x0F, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x05, 0x04, 0x60, 0x35, 0x04}},
        {"EEPROM 512 at 0", request_read_eeprom(0, 512), {5, 0, 0, 0, 0, 0x00, 0x02},
         {0x0F, 0x05, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xE5, 0x59, 0x04}},
        {"EEPROM address is two bytes then 0", request_read_eeprom(0x1234, 0x0102),
         {5, 0x34, 0x12, 0, 0, 0x02, 0x01}, {}},
        {"erase end 0x0025FF, 128 blocks", request_erase_blocks(0x0025FF, 128),
         {3, 0xFF, 0x25, 0x00, 0x00, 0x80}, {}},
        {"crc request", request_read_flash_crc(0x012345, 0x0400), {2, 0x45, 0x23, 0x01, 0, 0x00, 0x04}, {}},
        {"write header then data", request_write_flash(0x00C200, 1, Bytes(64, 0xAA)),
         [] {
             Bytes b{4, 0x00, 0xC2, 0x00, 0x00, 0x01};
             b.insert(b.end(), 64, 0xAA);
             return b;
         }(),
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.payload, c.expected_payload) << c.what;
        if (!c.expected_frame.empty()) {
            EXPECT_EQ(msg::_create_frame(c.payload), c.expected_frame) << c.what;
        }
    }
}

// ---- erase --------------------------------------------------------------------------------

TEST_F(Commands, ErasePiecesEndAddressesAndBlockCounts) {
    answer_like_a_bootloader();
    struct Piece {
        uint32_t end;
        uint8_t blocks;
    };
    struct Case {
        const char* what;
        long address, length;
        bool whole_range;  // cmd_erase_flash rather than _erase_blocks
        std::vector<Piece> expected;
    };
    const std::vector<Case> cases = {
        {"one full piece", 0x0600, 8191, false, {{0x0025FF, 128}}},
        {"one block and the next", 0x0600, 64, false, {{0x000640, 2}}},
        {"largest length", 0x0600, 16319, false, {{0x0600 + 16319, 255}}},
        {"exactly 8192 is one piece of 129 blocks", 0x0600, 8192, true, {{0x002600, 129}}},
        {"the run's 49108 bytes in six pieces", 0x0600, 49108, true,
         {{0x0025FF, 128}, {0x0045FF, 128}, {0x0065FF, 128}, {0x0085FF, 128}, {0x00A5FF, 128},
          {0x00C5D4, 128}}},
    };
    for (const auto& c : cases) {
        unit->requests.clear();
        if (c.whole_range) {
            commands::cmd_erase_flash(c.address, c.length);
        } else {
            EXPECT_TRUE(commands::_erase_blocks(c.address, c.length)) << c.what;
        }
        ASSERT_EQ(unit->requests.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(unit->requests[i], commands::request_erase_blocks(c.expected[i].end, c.expected[i].blocks))
                << c.what << " piece " << i;
        }
    }
    EXPECT_NE(text().find("cmd_erase_flash: 0x00a600 0x1fd4 "), std::string::npos);
    EXPECT_NE(text().find("cmd_erase_flash: 0x002600 0x1fff "), std::string::npos);
}

TEST_F(Commands, EraseRefusesWhatTheBlockCountCannotHold) {
    answer_like_a_bootloader();
    EXPECT_FALSE(commands::_erase_blocks(0x0600, 16320));
    EXPECT_NE(text().find("cmd_erase_flash: 0x000600 0x3fc0 Error! cmd_erase_flash too long: 16320>16319"),
              std::string::npos);
    EXPECT_FALSE(commands::_erase_blocks(0x0600, -1));
    EXPECT_FALSE(commands::_erase_blocks(0xFFFFF0, 64));  // end beyond 24 bits
    EXPECT_TRUE(unit->requests.empty());
}

TEST_F(Commands, EraseTriesFiveTimesWithoutPause) {
    int acked_at = 0;
    answer([&](const Bytes&, int nth) -> std::optional<Bytes> {
        if (nth == acked_at) return Bytes{3};
        return Bytes{0x15, 3};  // refused
    });
    acked_at = 5;
    EXPECT_TRUE(commands::_erase_blocks(0x0600, 64));
    EXPECT_EQ(unit->requests.size(), 5u);

    unit->requests.clear();
    acked_at = 100;
    EXPECT_FALSE(commands::_erase_blocks(0x0600, 64));
    EXPECT_EQ(unit->requests.size(), 5u);
    EXPECT_NE(text().find("cmd_erase_flash: Error! 0x000600 0x0040 not erased after 5 tries: "), std::string::npos)
        << text();
}

// ---- write --------------------------------------------------------------------------------

TEST_F(Commands, WriteRefusesBadLengthsWithoutARequest) {
    answer_like_a_bootloader();
    EXPECT_FALSE(commands::cmd_write_flash(0x0600, Bytes(1000, 0)));
    EXPECT_NE(text().find("cmd_write_flash: 0x000600 0x03e8 cmd_write_flash: Error! Wrong data length (1000!=1024)"),
              std::string::npos);
    EXPECT_FALSE(commands::cmd_write_flash(0x0600, Bytes(256 * 64, 0)));
    EXPECT_NE(text().find("Too many blocks (256>255)"), std::string::npos);
    EXPECT_TRUE(unit->requests.empty());

    // Empty data is a request with block count 0; 255 blocks still go.
    EXPECT_TRUE(commands::cmd_write_flash(0x0600, {}));
    ASSERT_EQ(unit->requests.size(), 1u);
    EXPECT_EQ(unit->requests[0], (Bytes{4, 0x00, 0x06, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(commands::cmd_write_flash(0x0600, Bytes(255 * 64, 0x11)));
    EXPECT_EQ(unit->requests[1][5], 255);
}

TEST_F(Commands, WriteAcknowledgedAtTheThirdTryPrintsTwoRetryLines) {
    answer([](const Bytes& req, int nth) -> std::optional<Bytes> {
        if (nth == 1) return std::nullopt;  // lost
        if (nth == 2) return Bytes{0x15, req[0]};
        return Bytes{4};
    });
    double start = kavrin::now();
    EXPECT_TRUE(commands::cmd_write_flash(0x0A00, Bytes(1024, 0x5A)));
    EXPECT_EQ(unit->requests.size(), 3u);
    // One 1.0 s time-out and two 0.2 s pauses.
    EXPECT_GE(kavrin::now() - start, 1.35);
    EXPECT_NE(text().find("cmd_write_flash: 0x000a00 0x0400 "), std::string::npos);
    EXPECT_NE(text().find("cmd_write_flash: Warning, retry 1! "), std::string::npos);
    EXPECT_NE(text().find("cmd_write_flash: Warning, retry 2! "), std::string::npos);
    EXPECT_EQ(text().find("retry 3"), std::string::npos);
    EXPECT_EQ(text().find("cmd_write_flash: Error!"), std::string::npos);
}

TEST_F(Commands, WriteGivesUpAfterTenTries) {
    answer([](const Bytes& req, int) -> std::optional<Bytes> { return Bytes{0x15, req[0]}; });
    EXPECT_FALSE(commands::cmd_write_flash(0x0600, Bytes(64, 0)));
    EXPECT_EQ(unit->requests.size(), 10u);
    EXPECT_NE(text().find("retry 9! "), std::string::npos);
    // The write that failed and why, after the words of old.
    EXPECT_NE(text().find("cmd_write_flash: Error! 0x000600 0x0040 not written after 10 tries: the unit answered "
                          "without acknowledging it (reply 0x15 0x04).\n"),
              std::string::npos)
        << text();
}

// ---- read flash ------------------------------------------------------------------------------

TEST_F(Commands, ReadFlashInChunksAsksForWholeChunks) {
    answer_like_a_bootloader();
    Bytes small = commands::cmd_read_flash(0x0600, 0xBFD4, 1024L);
    EXPECT_EQ(unit->requests.size(), 47u);
    EXPECT_EQ(small.size(), 48128u);
    EXPECT_EQ(address_of(unit->requests.back()), 0xBE00u);

    unit->requests.clear();
    Bytes large = commands::cmd_read_flash(0x0600, 0xBFD4, 16384L);
    ASSERT_EQ(unit->requests.size(), 3u);
    EXPECT_EQ(large.size(), 49152u);
    EXPECT_EQ(unit->requests[2], commands::request_read_flash(0x8600, 16384));
    EXPECT_NE(text().find("cmd_read_flash: 0x008600 0x4000 timeout=5.0 s "), std::string::npos);

    unit->requests.clear();
    EXPECT_EQ(commands::cmd_read_flash(0, 10).size(), 10u);  // whole range in one request
    EXPECT_EQ(unit->requests, std::vector<Bytes>{commands::request_read_flash(0, 10)});
}

TEST_F(Commands, ReadFlashRefusesBadRangesWithoutARequest) {
    answer_like_a_bootloader();
    EXPECT_TRUE(commands::cmd_read_flash(0x0700, 0x0600).empty());
    EXPECT_NE(text().find("cmd_read_flash: bad args 1792>1536"), std::string::npos);
    EXPECT_TRUE(commands::cmd_read_flash(0x0600, 0x0600).empty());
    EXPECT_TRUE(commands::cmd_read_flash(0x0600, 0x0700, 0L).empty());
    EXPECT_TRUE(commands::cmd_read_flash(0x0600, 0x0700, 65536L).empty());
    EXPECT_TRUE(commands::cmd_read_flash(0x0000, 0x10001).empty());  // one request of 65537
    EXPECT_NE(text().find("cmd_read_flash: Error! Chunk size 65536 outside 1..65535"), std::string::npos);
    EXPECT_TRUE(unit->requests.empty());
}

TEST_F(Commands, ReadFlashLosesAChunkAfterThreeTries) {
    auto chunk = [](const Bytes& req) {
        return Bytes(static_cast<size_t>(req[5] | (req[6] << 8)), static_cast<uint8_t>(req[2]));
    };
    // The chunk at 0x0A00 never answers; the others do.
    answer([&](const Bytes& req, int) -> std::optional<Bytes> {
        if (address_of(req) == 0x0A00) return std::nullopt;
        return chunk(req);
    });
    Bytes got = commands::cmd_read_flash(0x0600, 0x1200, 1024L);
    EXPECT_EQ(unit->requests.size(), 2u + 3u);
    ASSERT_EQ(got.size(), 2048u);
    EXPECT_EQ(got[0], 0x06);
    EXPECT_EQ(got[1024], 0x0E);  // the later chunk moved forward
}

// ---- information -----------------------------------------------------------------------------

TEST_F(Commands, InformationRecordVersionsAndLines) {
    struct Case {
        uint16_t version;
        const char* line;
        bool supported;
    };
    const Case cases[] = {
        {0x0202, "Bootinfo: version=2.2", true},
        {0x0301, "Bootinfo: version=3.1", true},
        {0x0400, "Bootinfo: version=4.0", false},
    };
    for (const auto& c : cases) {
        console->clear();
        answer([&](const Bytes&, int) -> std::optional<Bytes> { return info_reply(c.version); });
        auto info = commands::cmd_read_bootloader_information();
        ASSERT_TRUE(info.has_value()) << c.line;
        EXPECT_NE(text().find(c.line), std::string::npos) << c.line;
        EXPECT_NE(text().find("Bootinfo: hardwareID=5047 revision=1"), std::string::npos);
        EXPECT_NE(text().find("Bootinfo: deviceid=0x61c0/0x1234 appvector=0x0600"), std::string::npos);
        EXPECT_EQ(info->error.has_value(), !c.supported) << c.line;
        if (c.supported) {
            EXPECT_EQ(info->version, c.version);
            EXPECT_EQ(info->hardwareid, 47);
        } else {
            EXPECT_EQ(*info->error, "Version not supported.");
            EXPECT_NE(text().find("Error! The version of the boot loader is not supported."), std::string::npos);
        }
    }
}

TEST_F(Commands, InformationOfTheTestVersionRunsTheTestSequence) {
    answer([](const Bytes& req, int) -> std::optional<Bytes> {
        if (req[0] == 0) return info_reply(0x03FF);
        if (req[0] == 1) return Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        return std::nullopt;
    });
    auto info = commands::cmd_read_bootloader_information();
    ASSERT_TRUE(info && info->error);
    ASSERT_EQ(unit->requests.size(), 3u);
    EXPECT_EQ(unit->requests[1], commands::request_read_flash(0, 10));
    EXPECT_EQ(unit->requests[2], commands::request_run_application());
    const std::string t = text();
    auto seq = t.find(" === Test seq ===");
    auto read = t.find("\n\n === Read flash 0, 10 ===");
    auto values = t.find("[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]");
    auto start = t.find("\n\n === Start application ===");
    auto refusal = t.find("Error! The version of the boot loader is not supported.");
    EXPECT_LT(seq, read);
    EXPECT_LT(read, values);
    EXPECT_LT(values, start);
    EXPECT_LT(start, refusal);
    EXPECT_NE(refusal, std::string::npos);
}

TEST_F(Commands, InformationOfWrongLengthIsAbsent) {
    answer([](const Bytes&, int) -> std::optional<Bytes> {
        Bytes r = info_reply(0x0202);
        r.pop_back();
        return r;
    });
    EXPECT_FALSE(commands::cmd_read_bootloader_information().has_value());
    EXPECT_EQ(text().find("Bootinfo"), std::string::npos);
}

// ---- EEPROM --------------------------------------------------------------------------------

TEST(CommandsEeprom, DumpTextLayout) {
    Bytes data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    std::string text = commands::eeprom_dump_text(data, data.size());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 32);
    EXPECT_EQ(text.substr(0, 54), "\n  0: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ");
    EXPECT_NE(text.find("\n f0: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe .. \n100: 00 01 "),
              std::string::npos);
    EXPECT_EQ(text.back(), ' ');
    // From offset 0xff0 on the offset column is shown the same way.
    EXPECT_NE(commands::eeprom_dump_text(Bytes(4096, 0), 4096).find("\n..0: 00 "), std::string::npos);
    // Never past what is there.
    EXPECT_EQ(commands::eeprom_dump_text(Bytes(20, 0xFF), 512), "\n  0: " + [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += ".. ";
        return s;
    }() + "\n 10: .. .. .. .. ");
}

TEST_F(Commands, EepromDumpIsPrintedAndWrittenToItsFile) {
    Bytes eeprom(512, 0xFF);
    for (size_t i = 0; i < 64; ++i) eeprom[i] = static_cast<uint8_t>(i);
    answer([&](const Bytes&, int) -> std::optional<Bytes> { return eeprom; });
    const kavrin::testing::TestFolder folder;
    auto file = folder.file("eeprom.txt");
    {
        std::ofstream earlier(file);
        earlier << "an earlier dump that is replaced";
    }
    auto got = commands::cmd_read_eeprom(0, 512, file);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, eeprom);
    EXPECT_EQ(unit->requests, std::vector<Bytes>{commands::request_read_eeprom(0, 512)});

    std::string dump = commands::eeprom_dump_text(eeprom, 512);
    EXPECT_NE(text().find("cmd_read_eeprom: 0x000000 0x0200 timeout=2.0 s "), std::string::npos);
    EXPECT_NE(text().find(dump + "\n"), std::string::npos);
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), dump);
    in.close();  // an open file cannot be removed on Windows
}

TEST_F(Commands, EepromDumpOfAShortReplyShowsOnlyWhatCame) {
    answer([](const Bytes&, int) -> std::optional<Bytes> { return Bytes(100, 0x42); });
    auto got = commands::cmd_read_eeprom(0, 512);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 100u);
    EXPECT_NE(text().find(commands::eeprom_dump_text(*got, 100) + "\n"), std::string::npos);
    EXPECT_EQ(text().find("\n 70: "), std::string::npos);
    EXPECT_NE(text().find("cmd_read_eeprom: Warning! The unit sent only 100 of 512 bytes."), std::string::npos);
}

TEST_F(Commands, EepromWithoutReplyIsAbsentAndStartIsNotAwaited) {
    answer([](const Bytes&, int) -> std::optional<Bytes> { return std::nullopt; });
    EXPECT_FALSE(commands::cmd_read_eeprom(0, 16).has_value());
    EXPECT_NE(text().find("send: Error: did not receive any data!"), std::string::npos);

    double start = kavrin::now();
    commands::cmd_run_application();
    EXPECT_LT(kavrin::now() - start, 1.0);
    EXPECT_EQ(unit->frames.back(), std::string("\x0F\x08\x08\x81\x04", 5));
    EXPECT_NE(text().find("\ncmd_run_application\n"), std::string::npos);
}
