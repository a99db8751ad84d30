// The record's reader (`kavrin-console records`) on a small record of known
// lines, older lines with fewer fields among them, and the SHA-256 the
// record names files by.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "bootloader/run/record_summary.h"
#include "digest/sha256.h"

namespace {

std::string summary_of(const std::string& record, std::optional<std::string> station = std::nullopt) {
    std::istringstream in(record);
    return commands::summarize_records(in, {"r.jsonl", std::move(station)});
}

// Runs of three units at two stations: U1 got version 74 from 73; U2 failed
// its write after the erase, then got version 74 from nothing; U3 was
// refused before the erase; one line from before the fields were added
// (a unit OLD that got 73); a HEX file refused before the run; junk.
const char* const RECORD =
    R"J({"time":"2026-01-05T10:00:00Z","device":"OLD","result":"success","image_version":73,"failure_stage":null})J" "\n"
    "not json at all\n"
    R"J({"earlier":1})J" "\n"
    R"J({"time":"t","device":"/dev/hidraw1","result":"success","image_version":74,"exit_status":0,"error":null,"failure_cause":null,"station":"a","image_file":"app.hex","image_sha256":"ab12","previous_application":true,"previous_image_revision":1,"previous_image_version":73,"bridge_serial":"U1","erased":true,"finished_at":"2026-01-06T10:00:01.000+01:00"})J" "\n"
    R"J({"time":"t","device":"U2","result":"failure","image_version":74,"failure_stage":"write","exit_status":6,"error":"cmd_write_flash: Error! 0x00c200 0x0400 not written after 10 tries: no reply.","failure_cause":"write_failed","station":"a","previous_application":false,"bridge_serial":"U2","erased":true,"finished_at":"2026-01-06T10:00:02.000+01:00"})J" "\n"
    R"J({"time":"t","device":"U3","result":"failure","image_version":74,"failure_stage":"check","exit_status":4,"error":"Error: Wrong revision! (unit 2, image 1)","failure_cause":"wrong_hardware","station":"b","previous_application":true,"previous_image_revision":2,"previous_image_version":70,"bridge_serial":"U3","erased":false,"finished_at":"2026-01-06T10:00:03.000+01:00"})J" "\n"
    R"J({"time":"t","device":null,"result":"failure","failure_stage":"image","exit_status":1,"error":"x.hex:1: Record too short","failure_cause":"bad_image","station":"a","image_file":"x.hex","finished_at":"2026-01-06T10:00:04.000+01:00"})J" "\n"
    R"J({"time":"t","device":"U2","result":"success","image_version":74,"exit_status":0,"station":"a","image_file":"app.hex","image_sha256":"ab12","previous_application":false,"bridge_serial":"U2","erased":true,"finished_at":"2026-01-06T10:00:05.000+01:00"})J" "\n";

void expect_has(const std::string& text, const std::string& needle) {
    EXPECT_NE(text.find(needle), std::string::npos) << "missing: " << needle << "\n" << text;
}

TEST(Records, answer_per_unit_per_version_and_failures_by_cause) {
    const std::string text = summary_of(RECORD);
    expect_has(text, "Record r.jsonl: 6 runs of 4 units at 2 stations (a, b), 2026-01-05T10:00:00Z to "
                     "2026-01-06T10:00:05.000+01:00\n");
    expect_has(text, "2 lines are not a run's, left out (lines 2, 3)\n");
    // The unit is named by its bridge's serial, else by its device; before
    // and after as the run left it; an older line says what it can.
    expect_has(text, "\nOLD                 1  success        -  -                      ?        v73      ");
    expect_has(text, "\nU1                  1  success        0  -                      v73 r1   v74      ");
    expect_has(text, "\nU2                  2  success        0  -                      none     v74      ");
    expect_has(text, "\nU3                  1  failure        4  wrong_hardware         v70 r2   v70 r2   ");
    EXPECT_EQ(text.find("/dev/hidraw1"), std::string::npos);
    // Per version: who got it, with what it held before.
    expect_has(text, "Version 73: 1 unit\n");
    expect_has(text, "Version 74: 2 units\n  image app.hex  sha256 ab12\n");
    expect_has(text, "\n  U1               v73 r1       1  ");
    expect_has(text, "\n  U2               none         1  ");
    // Failures by cause: a run that reached no unit is counted too.
    expect_has(text, "\nwrite_failed              1  U2\n  last error: cmd_write_flash: Error! 0x00c200");
    expect_has(text, "\nwrong_hardware            1  U3\n");
    expect_has(text, "\nbad_image                 1  (no unit)\n  last error: x.hex:1: Record too short\n");
}

TEST(Records, one_station_an_empty_record_and_an_older_failure) {
    const std::string of_b = summary_of(RECORD, "b");
    expect_has(of_b, "Record r.jsonl: 1 run of 1 unit at station b, ");
    expect_has(of_b, "(no successful run)");
    EXPECT_EQ(of_b.find("U1"), std::string::npos);

    const std::string empty = summary_of("");
    expect_has(empty, "Record r.jsonl: 0 runs of 0 units\n");
    expect_has(empty, "(no run reached a unit)");
    expect_has(empty, "(no failed run)");

    // Before the cause and "erased" were recorded: the stage tells both.
    const std::string old = summary_of(
        R"J({"time":"t","device":"K1","result":"failure","failure_stage":"verify","image_version":74})J" "\n"
        R"J({"time":"t","device":"K2","result":"interrupted","failure_stage":"entry"})J" "\n");
    expect_has(old, "\nK1                  1  failure        -  stage verify           ?        none     ");
    expect_has(old, "\nK2                  1  interrupted    -  interrupted            ?        ?        ");
}

TEST(Sha256, known_answers) {
    EXPECT_EQ(kavrin::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(kavrin::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks' worth: the padding crosses into a second block.
    EXPECT_EQ(kavrin::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    std::string error;
    EXPECT_EQ(kavrin::file_sha256_hex("/no/such/file.hex", &error), std::nullopt);
    EXPECT_FALSE(error.empty());
}

}  // namespace
