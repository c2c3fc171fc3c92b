// Clients that connect and then say nothing, or too little, or too much at
// once: the appliance keeps serving everyone else.
#include <poll.h>
#include <unistd.h>

#include <vector>

#include "server_fixture.h"

using namespace appliance_test;

namespace {

constexpr const char *kHalfRequest = "PUT /b/k HTTP/1.1\r\nHost: appliance\r\n";
constexpr const char *kBodyNeverSent = "PUT /b/k HTTP/1.1\r\nHost: appliance\r\nContent-Length: 1000\r\n\r\n";

// Closes its descriptors at the end of the test.
struct Sockets {
    std::vector<int> fds;
    ~Sockets() {
        for (int fd : fds) ::close(fd);
    }
};

bool still_open(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 0;
}

void signed_round_trip(const std::string &endpoint, const std::string &bucket) {
    Client alice(endpoint, "AKALICE", "alice-secret");
    ASSERT_TRUE(put_bucket(alice, bucket).ok);
    const std::string data = pattern(100000);
    ASSERT_TRUE(put_object(alice, bucket, "k", data).ok);
    std::string back;
    ASSERT_TRUE(get_object(alice, bucket, "k", back).ok);
    EXPECT_EQ(back, data);
}

// Whether a signed request is served within about 30 s: held requests give their
// threads back once their clients are gone, which a loaded machine may take a moment to notice.
bool served_again(const std::string &endpoint) {
    Client alice(endpoint, "AKALICE", "alice-secret");
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (put_bucket(alice, "again").ok) return true;
        ::usleep(100000);
    }
    return false;
}

}  // namespace

TEST(Front, SignedRequestsAreServedWhileTwoHundredSlowClientsHoldConnections) {
    ServerProcess server({"--header-timeout", "600", "--idle-timeout", "600"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const int port = port_of(server.endpoint());
    Sockets slow;
    for (int i = 0; i < 200; ++i) {
        // Fifty from each of four addresses, within the per-address limit; half of them stop mid-header.
        const int fd = connect_from("127.0.0." + std::to_string(2 + i % 4), port);
        ASSERT_GE(fd, 0);
        slow.fds.push_back(fd);
        if (i % 2) {
            ASSERT_TRUE(send_text(fd, kHalfRequest));
        }
    }
    signed_round_trip(server.endpoint(), "b");
    for (int fd : slow.fds) EXPECT_TRUE(still_open(fd));
}

TEST(Front, StalledHeadersAreCutAndOneAddressHoldsABoundedNumberOfConnections) {
    ServerProcess server({"--header-timeout", "1", "--max-connections-per-address", "4"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const int port = port_of(server.endpoint());
    Sockets held;
    for (int i = 0; i < 4; ++i) {
        held.fds.push_back(connect_from("127.0.0.9", port));
        ASSERT_GE(held.fds.back(), 0);
    }
    ASSERT_TRUE(send_text(held.fds[0], kHalfRequest));
    // Its headers complete, a request whose body is slow is held to the body time-out instead.
    Sockets body;
    body.fds.push_back(connect_from("127.0.0.10", port));
    ASSERT_GE(body.fds[0], 0);
    ASSERT_TRUE(send_text(body.fds[0], std::string(kBodyNeverSent) + "some of the body"));

    Sockets extra;
    extra.fds.push_back(connect_from("127.0.0.9", port));
    ASSERT_GE(extra.fds[0], 0);
    bool closed = false;
    const std::string answer = read_until_closed(extra.fds[0], 30000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("<Code>SlowDown</Code>"), std::string::npos) << answer;

    // Silent or stalled mid-header, each is cut without an answer once the header time-out passes.
    for (int fd : held.fds) {
        EXPECT_EQ(read_until_closed(fd, 30000, &closed), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(still_open(body.fds[0]));
    signed_round_trip(server.endpoint(), "b");
}

TEST(Front, RequestsBeyondTheQueueAreAnsweredBusyAtOnce) {
    ServerProcess server({"--threads", "2", "--queue", "1"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const int port = port_of(server.endpoint());
    // Each request holds a thread while it waits for a body that never comes:
    // two are served, one waits in the queue, the others are refused.
    Sockets waiting;
    for (int i = 0; i < 10; ++i) {
        waiting.fds.push_back(connect_from("127.0.0.1", port));
        ASSERT_GE(waiting.fds.back(), 0);
        ASSERT_TRUE(send_text(waiting.fds.back(), kBodyNeverSent));
    }
    std::vector<bool> refused(waiting.fds.size(), false);
    int busy = 0;
    for (int round = 0; round < 100 && busy < 7; ++round) {
        for (size_t i = 0; i < waiting.fds.size(); ++i) {
            if (refused[i]) continue;
            bool closed = false;
            const std::string answer = read_until_closed(waiting.fds[i], 100, &closed);
            if (!closed) continue;
            EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
            refused[i] = true;
            ++busy;
        }
    }
    EXPECT_GE(busy, 7);
    for (int &fd : waiting.fds) {
        ::close(fd);
        fd = -1;
    }
    waiting.fds.clear();
    ASSERT_TRUE(served_again(server.endpoint()));
    signed_round_trip(server.endpoint(), "b");
}

// A kept-alive connection's next request may arrive whole, in pieces on either side of
// the moment its worker stops waiting for it, or not at all; each is served in turn,
// and a header block that grows too large is refused however its pieces fell.
TEST(Front, NextRequestsOnAKeptAliveConnectionAreServedHoweverTheyArrive) {
    ServerProcess server({"--header-timeout", "30", "--idle-timeout", "30"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const int port = port_of(server.endpoint());
    const std::string request = "GET / HTTP/1.1\r\nHost: appliance\r\n";
    const std::string last = request + "Connection: close\r\n\r\n";
    struct Case {
        int before_us;   // after the first request, before the second one's first piece
        int between_us;  // between its two pieces
    };
    for (const Case c : {Case{0, 0}, Case{500, 50000}, Case{1000, 0}, Case{50000, 50000}}) {
        SCOPED_TRACE(std::to_string(c.before_us) + " us, " + std::to_string(c.between_us) + " us");
        Sockets one;
        one.fds.push_back(connect_from("127.0.0.11", port));
        ASSERT_GE(one.fds[0], 0);
        ASSERT_TRUE(send_text(one.fds[0], request + "\r\n"));
        ::usleep(static_cast<useconds_t>(c.before_us));
        ASSERT_TRUE(send_text(one.fds[0], "GET / HTTP/1.1\r\n"));
        ::usleep(static_cast<useconds_t>(c.between_us));
        ASSERT_TRUE(send_text(one.fds[0], "Host: appliance\r\n\r\n" + last));
        bool closed = false;
        const std::string answers = read_until_closed(one.fds[0], 30000, &closed);
        EXPECT_TRUE(closed);
        size_t count = 0;
        for (size_t at = answers.find("HTTP/1.1 "); at != std::string::npos; at = answers.find("HTTP/1.1 ", at + 1))
            ++count;
        EXPECT_EQ(count, 3u) << answers;
        EXPECT_EQ(answers.find("HTTP/1.1 5"), std::string::npos) << answers;
    }
    for (const int before_us : {0, 500, 50000}) {
        SCOPED_TRACE(std::to_string(before_us) + " us before the oversized headers");
        Sockets one;
        one.fds.push_back(connect_from("127.0.0.12", port));
        ASSERT_GE(one.fds[0], 0);
        ASSERT_TRUE(send_text(one.fds[0], request + "\r\n"));
        ::usleep(static_cast<useconds_t>(before_us));
        ASSERT_TRUE(send_text(one.fds[0], request + "X-Filler: " + std::string(70000, 'x') + "\r\n"));
        bool closed = false;
        const std::string answers = read_until_closed(one.fds[0], 20000, &closed);
        EXPECT_TRUE(closed);
        EXPECT_NE(answers.find("HTTP/1.1 431"), std::string::npos) << answers.substr(0, 300);
    }
}
