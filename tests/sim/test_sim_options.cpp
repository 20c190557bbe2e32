// The program's options and fault notation.
#include <gtest/gtest.h>

#include "sim_options.hpp"
#include "util/zvrk_error.hpp"

namespace zvrk::sim {
namespace {

// Parses one argument list that covers board settings, eFuse bits, a partition and output paths,
// then checks that each value lands in its field. "--line-timing" and "--flash-timing" stand next
// to each other because they are flags without a value, and both come out true. board_config_for
// gives each board its own MAC: with base a0b0c0d0e0f0, board 0 ends in 0xF0, board 2 ends in
// 0xF2, and the first byte stays 0xA0.
TEST(SimOptions, BoardSettingsAndPerBoardMacs) {
    const SimOptions o = parse_sim_options({"--family",        "zv31x",
                                            "--boards",        "3",
                                            "--jedec-id",      "c84017",
                                            "--flash-size",    "0x200000",
                                            "--mac",           "a0b0c0d0e0f0",
                                            "--boot-sign",     "1",
                                            "--boot-encrypt",  "2",
                                            "--max-frame",     "4104",
                                            "--line-timing",   "--flash-timing",
                                            "--efuse-set",     "60:0102",
                                            "--partition",     "FW,1,0x10000,0x1000,0x20000,0x2000",
                                            "--partition-age", "5,7",
                                            "--ports-file",    "p.txt",
                                            "--dump",          "d"});
    EXPECT_EQ(o.board.family, "zv31x");
    EXPECT_EQ(o.boards, 3);
    // The six hex digits "c84017" become three bytes in the order they are written: C8, 40, 17.
    EXPECT_EQ(o.board.jedec_id, (std::array<std::uint8_t, 3>{0xC8, 0x40, 0x17}));
    EXPECT_EQ(o.board.flash_size, 0x200000U);
    EXPECT_EQ(o.board.boot_sign, 1);
    EXPECT_EQ(o.board.boot_encrypt, 2);
    EXPECT_EQ(o.board.max_frame, 4104U);
    EXPECT_TRUE(o.board.line_timing);
    EXPECT_TRUE(o.board.flash_timing);
    ASSERT_EQ(o.efuse_bits.size(), 1U);
    // "60:0102" is split at the colon into the byte offset 60 and the bit bytes 01 02.
    EXPECT_EQ(o.efuse_bits[0].offset, 60U);
    EXPECT_EQ(o.efuse_bits[0].bits, (Bytes{0x01, 0x02}));
    ASSERT_EQ(o.partitions.size(), 1U);
    // The partition list reads as name, active slot, then address and length of slot 0, then of
    // slot 1, so slot 1 gets 0x20000 and 0x2000.
    EXPECT_EQ(o.partitions[0].active, 1);
    EXPECT_EQ(o.partitions[0].address[1], 0x20000U);
    EXPECT_EQ(o.partitions[0].length[1], 0x2000U);
    EXPECT_EQ(o.partition_age[1], 7U);
    EXPECT_EQ(board_config_for(o, 0).mac[5], 0xF0);
    EXPECT_EQ(board_config_for(o, 2).mac[5], 0xF2);
    EXPECT_EQ(board_config_for(o, 2).mac[0], 0xA0);
}

// A fault is written as an optional "board/" prefix, a kind, then optional ":command", "@nth",
// "*times" or "*always", and "=value". Here there is no board prefix, so board stays empty, and
// the value after "=" becomes the status of a fail fault.
TEST(SimOptions, FaultNotation) {
    ScriptedFault f = parse_fault("fail:0x31@2*3=0006");
    EXPECT_FALSE(f.board);
    EXPECT_EQ(f.fault.kind, FaultKind::FailStatus);
    EXPECT_EQ(f.fault.command, 0x31);
    EXPECT_EQ(f.fault.nth, 2U);
    EXPECT_EQ(f.fault.times, 3);
    EXPECT_EQ(f.fault.status, 0x0006);

    // When no "@" is given, nth defaults to 1. "*always" maps to Fault::kAlways.
    f = parse_fault("2/silence:0x36*always");
    EXPECT_EQ(f.board, 2);
    EXPECT_EQ(f.fault.kind, FaultKind::Silence);
    EXPECT_EQ(f.fault.times, Fault::kAlways);
    EXPECT_EQ(f.fault.nth, 1U);

    // What the "=" value means depends on the kind: bytes kept for short, after_bytes for
    // disconnect and gone, and a delay in milliseconds for late. Gone needs its value, so
    // "gone:0x31" throws.
    EXPECT_EQ(parse_fault("short=3").fault.keep, 3U);
    EXPECT_FALSE(parse_fault("checksum").fault.command);
    EXPECT_EQ(parse_fault("disconnect=5000").fault.after_bytes, 5000U);
    EXPECT_EQ(parse_fault("nosync@1*2").fault.kind, FaultKind::NoSync);
    EXPECT_EQ(parse_fault("digest:0x3e").fault.kind, FaultKind::WrongDigest);
    EXPECT_EQ(parse_fault("garble").fault.kind, FaultKind::GarbledReply);
    f = parse_fault("late:0x30@2=16000");
    EXPECT_EQ(f.fault.kind, FaultKind::LateReply);
    EXPECT_EQ(f.fault.command, 0x30);
    EXPECT_EQ(f.fault.nth, 2U);
    EXPECT_EQ(f.fault.delay, std::chrono::milliseconds(16000));
    f = parse_fault("gone:0x31@3=9");
    EXPECT_EQ(f.fault.kind, FaultKind::Gone);
    EXPECT_EQ(f.fault.command, 0x31);
    EXPECT_EQ(f.fault.nth, 3U);
    EXPECT_EQ(f.fault.after_bytes, 9U);
    EXPECT_THROW(parse_fault("gone:0x31"), Error);
    EXPECT_EQ(parse_fault("badmac@2").fault.kind, FaultKind::BadMacCrc);
}

// Each argument list here must be refused with an Error. This covers a two-byte JEDEC id, a late
// delay of 3600001 ms (just over an hour), nth of zero, a fault on board 5, an unknown option and
// an over-long partition name.
TEST(SimOptions, MalformedOptionsAreErrorsNamingTheOption) {
    const std::vector<std::vector<std::string>> bad{{"--family", "zv999"},
                                                    {"--boards", "0"},
                                                    {"--boards"},
                                                    {"--jedec-id", "ef40"},
                                                    {"--flash-size", "1000"},
                                                    {"--mac", "zz2233445566"},
                                                    {"--fault", "boom"},
                                                    {"--fault", "disconnect"},
                                                    {"--fault", "late:0x30"},
                                                    {"--fault", "late=3600001"},
                                                    {"--fault", "fail@0"},
                                                    {"--fault", "5/fail"},
                                                    {"--partition", "FW,0,1"},
                                                    {"--whatever"},
                                                    {"--partition", "TOOLONGNAME,0,0,0,0,0"}};
    for (const auto& args : bad) {
        try {
            parse_sim_options(args);
            ADD_FAILURE() << args[0] << " was accepted";
        } catch (const Error& e) {
            // For fault lists the message must contain "--fault". For the others it only needs the
            // first four characters of the option, so "--whatever" passes if "--wh" appears.
            EXPECT_NE(std::string(e.what()).find(args[0] == "--fault" ? "--fault" : args[0].substr(0, 4)),
                      std::string::npos)
                << e.what();
        }
    }
}

// The usage text must mention every option and each of the listed fault kind names.
TEST(SimOptions, HelpNamesEveryOption) {
    const std::string help = sim_usage();
    for (const char* opt : {"--family",      "--boards",       "--jedec-id",      "--flash-size",         "--mac",
                            "--efuse-init",  "--efuse-set",    "--boot-sign",     "--boot-encrypt",       "--max-frame",
                            "--line-timing", "--flash-timing", "--fault",         "--bad-mac-crc",        "--dump",
                            "--ports-file",  "--partition",    "--partition-age", "--write-loader-image", "--help"})
        EXPECT_NE(help.find(opt), std::string::npos) << opt;
    for (const char* kind : {"fail", "checksum", "silence", "short", "garble", "digest", "nosync", "disconnect"})
        EXPECT_NE(help.find(kind), std::string::npos) << kind;
}

}  // namespace
}  // namespace zvrk::sim
