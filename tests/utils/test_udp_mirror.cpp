// The print routine's UDP log mirror, against a real UDP socket on the loopback.
// Once enabled the mirror stays on for the process, so these tests live in their
// own program.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "console_capture.hpp"
#include "util/zvrk_utils.hpp"

namespace zvrk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A UDP socket bound to 127.0.0.1 on a free port.
class Receiver {
public:
    Receiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Receiver() { ::close(fd_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    std::uint16_t port() const { return port_; }
    // The next datagram; a loopback datagram that was sent is already queued, so
    // the wait only bounds a failing test.
    std::string next() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return "<no datagram>";
        char buf[2048];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? "<recv error>" : std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(UdpMirror, RegisteredThreadSendsItsLineAsOneDatagram) {
    enable_udp_send_log(false);
    Receiver rx;
    const auto tid = current_thread_id_text();
    add_udp_client(tid, "127.0.0.1", rx.port());
    ConsoleCapture console;
    printf("Hello ", "World  ");
    printf("成功");
    EXPECT_EQ(rx.next(), "hello world\r\n");
    EXPECT_EQ(rx.next(), "成功\r\n");
    EXPECT_THAT(console.lines(), IsEmpty());  // no "[Task" line in this mode
    remove_udp_client(tid);
}

TEST(UdpMirror, LocalEchoPrintsTheThreadIdLine) {
    enable_udp_send_log(true);
    Receiver rx;
    const auto tid = current_thread_id_text();
    add_udp_client(tid, "127.0.0.1", rx.port());
    ConsoleCapture console;
    printf("  Echo ME ");
    EXPECT_EQ(rx.next(), "echo me\r\n");
    EXPECT_THAT(console.lines(), ElementsAre("[" + tid + ":]echo me"));
    remove_udp_client(tid);
}

TEST(UdpMirror, UnregisteredThreadPrintsAnErrorAndSendsNothing) {
    enable_udp_send_log(false);
    Receiver rx;
    const auto tid = current_thread_id_text();
    ConsoleCapture console;
    printf("Lost line");
    const auto lines = console.lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], HasSubstr(tid));
    EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("lost line")));
    // Datagrams on the loopback keep their order: the first one to arrive after
    // registering is the marker, so the lost line was never sent.
    add_udp_client(tid, "127.0.0.1", rx.port());
    printf("Marker");
    EXPECT_EQ(rx.next(), "marker\r\n");
    remove_udp_client(tid);
}

TEST(UdpMirror, RegistrationIsReplacedAndRemoved) {
    enable_udp_send_log(false);
    Receiver first;
    Receiver second;
    const auto tid = current_thread_id_text();
    add_udp_client(tid, "127.0.0.1", first.port());
    add_udp_client(tid, "localhost", second.port());  // replaces the first address
    printf("To second");
    EXPECT_EQ(second.next(), "to second\r\n");
    add_udp_client(tid, "127.0.0.1", first.port());
    printf("To first");
    EXPECT_EQ(first.next(), "to first\r\n");  // nothing went to the first before
    remove_udp_client(tid);
    EXPECT_THROW(remove_udp_client(tid), Error);
    EXPECT_THROW(remove_udp_client("no-such-thread"), Error);
    ConsoleCapture console;
    printf("After removal");
    EXPECT_THAT(console.lines(), SizeIs(1));
}

TEST(UdpMirror, EachThreadSendsToItsOwnAddress) {
    enable_udp_send_log(false);
    Receiver main_rx;
    Receiver worker_rx;
    add_udp_client(current_thread_id_text(), "127.0.0.1", main_rx.port());
    std::thread worker([&] {
        add_udp_client(current_thread_id_text(), "127.0.0.1", worker_rx.port());
        set_thread_name("3");  // the name plays no part in this mode
        printf("From worker");
        remove_udp_client(current_thread_id_text());
    });
    worker.join();
    printf("From main");
    EXPECT_EQ(worker_rx.next(), "from worker\r\n");
    EXPECT_EQ(main_rx.next(), "from main\r\n");
    remove_udp_client(current_thread_id_text());
}

TEST(UdpMirror, EmptyTextSendsNothing) {
    enable_udp_send_log(true);
    Receiver rx;
    const auto tid = current_thread_id_text();
    add_udp_client(tid, "127.0.0.1", rx.port());
    ConsoleCapture console;
    printf("");
    printf("Next");
    EXPECT_EQ(rx.next(), "next\r\n");
    EXPECT_THAT(console.lines(), ElementsAre("[" + tid + ":]next"));
    remove_udp_client(tid);
}

}  // namespace
}  // namespace zvrk
