// Finding and loading the J-Link library, and probe enumeration.
#include "jlink_fixture.hpp"

namespace zvrk::jtest {
namespace {

using Library = JLinkTest;

TEST_F(Library, EnumerationListsTheAttachedProbes) {
    EXPECT_TRUE(jlink_enumerate().empty());
    for (std::uint32_t sn : {600000003u, 600000001u, 17u}) probes_.add(sn, "zv320");
    EXPECT_EQ(jlink_enumerate(), (std::vector<JLinkProbe>{{17}, {600000001}, {600000003}}));
    const auto status = jlink_library_status();
    EXPECT_TRUE(status.available) << status.reason;
    EXPECT_EQ(status.library, sim_library().string());
}

// More probes than the first request has room for are all listed.
TEST_F(Library, EnumerationOfManyProbes) {
    std::vector<JLinkProbe> expect;
    for (std::uint32_t sn = 1000; sn < 1020; ++sn) {
        probes_.add(sn, "zv31x");
        expect.push_back({sn});
    }
    EXPECT_EQ(jlink_enumerate(), expect);
}

// A library that is not there: the link's error and the status name where
// it was looked for; enumeration finds nothing.
TEST_F(Library, MissingLibraryNamesWhereItLooked) {
    TempDir dir;
    const std::string missing = dir.file("libjlinkarm.so");
    ::setenv(kJLinkLibraryEnv, missing.c_str(), 1);
    probes_.add(5, "zv31x");
    ZVRK_JLink_Port link;
    try {
        link.if_init("5", 4000, "zv31x");
        FAIL() << "opened a link without a library";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    const auto status = jlink_library_status();
    EXPECT_FALSE(status.available);
    EXPECT_NE(status.reason.find(missing), std::string::npos) << status.reason;
    EXPECT_TRUE(jlink_enumerate().empty());

    // A file that is no library: loading it fails with the loader's reason.
    dir.write("libjlinkarm.so", "not a shared library");
    const auto broken = jlink_library_status();
    EXPECT_FALSE(broken.available);
    EXPECT_NE(broken.reason.find("cannot load the J-Link library " + missing), std::string::npos) << broken.reason;
}

// Without the variable, SEGGER's library is looked for beside the program and
// in the usual install folder, newest version first.
TEST_F(Library, DefaultPlaces) {
    ::unsetenv(kJLinkLibraryEnv);
    TempDir app;
    app.write("libjlinkarm.so.7.80", "");
    app.write("libjlinkarm.so.8.10", "");
    set_app_path(app.path());
    const auto c = jlink_library_candidates();
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(c[0], app.path() / "libjlinkarm.so");
    EXPECT_EQ(c[1], app.path() / "libjlinkarm.so.8.10");
    EXPECT_EQ(c[2], app.path() / "libjlinkarm.so.7.80");
    EXPECT_EQ(c[3], std::filesystem::path("/opt/SEGGER/JLink/libjlinkarm.so"));
    EXPECT_EQ(find_jlink_library(), app.path() / "libjlinkarm.so.8.10");
}

// Each link loads its own copy of the library, so links on two probes keep
// their connections apart, as SEGGER's library serves one probe per copy.
TEST_F(Library, TwoLinksTwoProbes) {
    auto a = probes_.add(1, "zv31x");
    auto b = probes_.add(2, "zv31x");
    start_loader(*a);
    start_loader(*b);
    ZVRK_JLink_Port la, lb;
    la.if_init("1", 4000, "zv31x");
    lb.if_init("2", 4000, "zv31x");
    la.if_raw_write("00401000", Bytes{0xAA, 0xBB, 0xCC, 0xDD});
    lb.if_raw_write("00401000", Bytes{0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(a->ram_read(0x00401000, 4), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(b->ram_read(0x00401000, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(probes_.server.open_probes(), 2);
    la.if_close();
    EXPECT_EQ(lb.if_shakehand(), "OK");
    lb.if_close();
    EXPECT_EQ(probes_.server.open_probes(), 0);
}

}  // namespace
}  // namespace zvrk::jtest
