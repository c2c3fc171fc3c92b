// libgs3 over HTTP against a stand-in appliance that misbehaves on purpose:
// answers over the limits, broken XML, redirect loops, foreign error pages,
// and the connections a client keeps.
#include <httplib.h>

#include <mutex>
#include <set>
#include <thread>

#include "fixture.h"

using namespace gs3test;

namespace {

constexpr size_t kOverAnswerLimit = (64u << 20) + 1;

class StandIn {
public:
    StandIn() {
        server_.Get("/huge", [](const httplib::Request &, httplib::Response &res) {
            res.set_content_provider(kOverAnswerLimit, "application/xml",
                                     [](size_t offset, size_t length, httplib::DataSink &sink) {
                                         const std::string piece(std::min<size_t>(length, 1u << 20), ' ');
                                         (void)offset;
                                         return sink.write(piece.data(), piece.size());
                                     });
        });
        server_.Get("/broken", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<ListBucketResult><Name>broken", "application/xml");
        });
        server_.Get("/notxml", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("hello", "text/plain");
        });
        server_.Get("/longkey", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(listing(std::string(70u << 10, 'k'), "1"), "application/xml");
        });
        server_.Get("/badsize", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(listing("k", "12abc"), "application/xml");
        });
        server_.Get("/html500", [](const httplib::Request &, httplib::Response &res) {
            res.status = 500;
            res.set_content("<html><body>Proxy error</body></html>", "text/html");
        });
        server_.Get("/loop", [](const httplib::Request &, httplib::Response &res) {
            res.status = 307;
            res.set_header("Location", "/loop");
        });
        server_.Get("/moved", [](const httplib::Request &, httplib::Response &res) {
            res.status = 307;
            res.set_header("Location", "/notxml");
        });
        server_.Get("/b/missing", [](const httplib::Request &, httplib::Response &res) {
            res.status = 404;
            res.set_content("<Error><Code>NoSuchKey</Code><Message>gone</Message><Resource>/b/missing</Resource>"
                            "<RequestId>42</RequestId></Error>",
                            "application/xml");
        });
        server_.Get("/counted", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard lock(mutex_);
                ports_.insert(req.remote_port);
            }
            res.set_content(listing("k", "1"), "application/xml");
        });
        server_.set_keep_alive_max_count(1000);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StandIn() {
        server_.stop();
        thread_.join();
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    size_t connections() {
        std::lock_guard lock(mutex_);
        return ports_.size();
    }

private:
    static std::string listing(const std::string &key, const std::string &size) {
        return "<ListBucketResult><Name>b</Name><CreationDate>d</CreationDate><MaxKeys>1000</MaxKeys>"
               "<IsTruncated>false</IsTruncated><Contents><Key>" + key + "</Key><LastModified>d</LastModified>"
               "<ETag>e</ETag><Size>" + size + "</Size><Owner><ID>i</ID><DisplayName>n</DisplayName></Owner>"
               "<StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>";
    }
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;  // guards ports_
    std::set<int> ports_;
};

}  // namespace

TEST(HttpTransport, AnswersOverTheLimitsOrMalformedAreErrorsNotCrashes) {
    StandIn stand_in;
    Session session(stand_in.endpoint(), "AKALICE", "alice-secret");
    for (const char *bucket : {"huge", "broken", "notxml", "longkey", "badsize"}) {
        SCOPED_TRACE(bucket);
        Reply reply;
        EXPECT_EQ(list(session, bucket, {}, &reply), nullptr);
        EXPECT_TRUE(failed(reply, GS3_ERROR_INVALID_XML));
    }
    ListingPtr fine = list(session, "counted");
    ASSERT_NE(fine, nullptr);
    EXPECT_EQ(keys_of(fine.get()), std::vector<std::string>{"k"});
}

TEST(HttpTransport, RedirectsFollowTheClientsLimit) {
    StandIn stand_in;
    Session session(stand_in.endpoint(), "AKALICE", "alice-secret");
    Reply reply;
    list(session, "loop", {}, &reply);
    EXPECT_TRUE(failed(reply, GS3_ERROR_TOO_MANY_REDIRECTS));
    list(session, "moved", {}, &reply);
    EXPECT_TRUE(failed(reply, GS3_ERROR_INVALID_XML)) << "one redirect is followed";
    gs3_client_set_num_redirects(session, 0);
    list(session, "moved", {}, &reply);
    EXPECT_TRUE(failed(reply, GS3_ERROR_TOO_MANY_REDIRECTS));
}

TEST(HttpTransport, ErrorBodiesBecomeRecordsAndNeverReachTheDataCallback) {
    StandIn stand_in;
    Session session(stand_in.endpoint(), "AKALICE", "alice-secret");
    Reply reply;
    list(session, "html500", {}, &reply);
    EXPECT_TRUE(refused(reply, 500, "HttpStatus500"));
    EXPECT_EQ(reply.resource, "/html500");

    RequestPtr request(gs3_init_get_object_request("b", "missing", 0));
    bool called = false;
    auto never = [](void *, size_t size, size_t count, void *user) {
        *static_cast<bool *>(user) = true;
        return size * count;
    };
    reply = take(gs3_get_object_request(session, request.get(), &called, never));
    EXPECT_TRUE(refused(reply, 404, "NoSuchKey"));
    EXPECT_EQ(reply.error_message, "gone");
    EXPECT_EQ(reply.resource_id, 42u);
    EXPECT_FALSE(called);
}

TEST(HttpTransport, ConnectionsAreKeptAndOnePerConcurrentRequest) {
    StandIn stand_in;
    Session session(stand_in.endpoint(), "AKALICE", "alice-secret");
    for (int i = 0; i < 20; ++i) ASSERT_NE(list(session, "counted"), nullptr);
    EXPECT_EQ(stand_in.connections(), 1u);

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (!list(session, "counted")) ++failures;
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(stand_in.connections(), 5u);
}
