// libgs3 over HTTP against a stand-in appliance that misbehaves on purpose:
// answers over the limits, broken XML, redirect loops, foreign error pages,
// the connections a client keeps, and an appliance that stops answering.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <set>
#include <thread>
#include <tuple>

#include "fixture.h"

using namespace gs3test;
using namespace std::string_literals;

namespace {

// One byte past 64 MiB. It is the length that /huge declares and streams, and the first test
// expects listing it to fail with GS3_ERROR_INVALID_XML.
constexpr size_t kOverAnswerLimit = (64u << 20) + 1;
// Object data long enough for a get to read it past libcurl's buffer.
constexpr size_t kBigBytes = 5u << 20;

// The function-local static is built once, on first use, and then shared by every route and check.
// The chunked provider below reads from it by offset across several calls, so the same string has
// to outlive the whole response; a static gives it that lifetime.
const std::string &big_object() {
    static const std::string data = pattern(kBigBytes, 7);
    return data;
}

// An httplib server on a loopback port, with one fixed route per behaviour. A test reaches a
// behaviour through the bucket, or the bucket and key, that it asks for. For example,
// list(session, "broken") is answered by /broken and a get of b/big by /b/big.
class StandIn {
public:
    // Every route is registered before the bind. The server then listens on its own thread, and
    // the constructor spins until is_running, so the accept loop is up before a test sends its
    // first request.
    StandIn() {
        // The whole 5 MiB with a stated Content-Length. This is the one case the landing test
        // expects to arrive in the caller's memory.
        server_.Get("/b/big", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(big_object(), "application/octet-stream");
        });
        server_.Get("/b/big-chunked", [](const httplib::Request &, httplib::Response &res) {
            // The same bytes without a stated length, sent as httplib chunked content in pieces of
            // 1 MiB. The offset is the count already written, so five writes of 1 MiB bring it to
            // kBigBytes, and the next call signals done.
            res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink &sink) {
                // Returning true after done() ends the body normally. Returning false would make
                // httplib drop the connection.
                if (offset == kBigBytes) {
                    sink.done();
                    return true;
                }
                // The min keeps the last piece from reading past the end of the shared string.
                const size_t piece = std::min<size_t>(kBigBytes - offset, 1u << 20);
                return sink.write(big_object().data() + offset, piece);
            });
        });
        // A 307 to /b/big, so the get ends with the same bytes but only after a redirect. The
        // landing test expects nothing to land in this case.
        server_.Get("/b/big-moved", [](const httplib::Request &, httplib::Response &res) {
            res.status = 307;
            res.set_header("Location", "/b/big");
        });
        // Declares kOverAnswerLimit bytes and fills them with blanks. httplib calls the provider
        // again with the remaining length until the declared size is sent.
        server_.Get("/huge", [](const httplib::Request &, httplib::Response &res) {
            res.set_content_provider(kOverAnswerLimit, "application/xml",
                                     [](size_t offset, size_t length, httplib::DataSink &sink) {
                                         // Every byte is a blank, so the offset plays no part;
                                         // only the requested length decides the piece, capped at
                                         // 1 MiB.
                                         const std::string piece(std::min<size_t>(length, 1u << 20), ' ');
                                         (void)offset;
                                         return sink.write(piece.data(), piece.size());
                                     });
        });
        // The body stops inside the Name element, so the document is never closed.
        server_.Get("/broken", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("<ListBucketResult><Name>broken", "application/xml");
        });
        // A plain-text body. It is also where /moved redirects to, which is why a followed
        // redirect ends in an invalid-XML error.
        server_.Get("/notxml",
                    [](const httplib::Request &, httplib::Response &res) { res.set_content("hello", "text/plain"); });
        // A key of 70 KiB. This is longer than the (64 KiB)+1 key of the "a key over the text
        // limit" case below, and it is likewise expected to fail as invalid XML.
        server_.Get("/longkey", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(listing(std::string(70u << 10, 'k'), "1"), "application/xml");
        });
        // A Size with letters after its digits. The test expects the whole listing to fail, not a
        // size of 12.
        server_.Get("/badsize", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(listing("k", "12abc"), "application/xml");
        });
        // Fields in another order than the appliance writes them, a repeated
        // field (the first counts), one the client does not know and a quoted tag.
        server_.Get("/reordered", [](const httplib::Request &, httplib::Response &res) {
            // The test expects the first of the two Key elements, Size 7, and an ETag of one byte
            // "e" with its quotes removed. It also expects the Owner to be read even though ID
            // follows DisplayName.
            res.set_content(
                "<ListBucketResult><Name>b</Name><CreationDate>d</CreationDate><MaxKeys>1000</MaxKeys>"
                "<IsTruncated>false</IsTruncated><Contents><StorageClass>GLACIER</StorageClass>"
                "<Owner><DisplayName>n</DisplayName><ID>i</ID></Owner><Size>7</Size><Extra>x</Extra>"
                "<ETag>\"e\"</ETag><Key>first</Key><Key>second</Key><LastModified>t</LastModified>"
                "</Contents></ListBucketResult>",
                "application/xml");
        });
        // The 500 body is HTML with no error document. The error test therefore expects a code
        // built from the status (HttpStatus500) and the requested path as the resource.
        server_.Get("/html500", [](const httplib::Request &, httplib::Response &res) {
            res.status = 500;
            res.set_content("<html><body>Proxy error</body></html>", "text/html");
        });
        // Redirects to itself, so any redirect limit is used up.
        server_.Get("/loop", [](const httplib::Request &, httplib::Response &res) {
            res.status = 307;
            res.set_header("Location", "/loop");
        });
        // Exactly one hop, to /notxml. A client allowed one redirect ends with invalid XML; a
        // client allowed none ends with too many redirects.
        server_.Get("/moved", [](const httplib::Request &, httplib::Response &res) {
            res.status = 307;
            res.set_header("Location", "/notxml");
        });
        // A 404 with a full error document. The test checks its Message, Resource and RequestId in
        // the error record.
        server_.Get("/b/missing", [](const httplib::Request &, httplib::Response &res) {
            res.status = 404;
            res.set_content(
                "<Error><Code>NoSuchKey</Code><Message>gone</Message><Resource>/b/missing</Resource>"
                "<RequestId>42</RequestId></Error>",
                "application/xml");
        });
        // Records the client's source port for each request. One TCP connection has one source
        // port, so the size of the set is the number of connections the client opened.
        server_.Get("/counted", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard lock(mutex_);
                ports_.insert(req.remote_port);
            }
            res.set_content(listing("k", "1"), "application/xml");
        });
        // Answers whatever set_page stored last. The shared mutex lets a test change the page
        // between requests while the server thread reads it.
        server_.Get("/page", [this](const httplib::Request &, httplib::Response &res) {
            std::lock_guard lock(mutex_);
            res.set_content(page_, "application/xml");
        });
        // Lets one connection carry up to 1000 requests, so the server does not close kept
        // connections during the 20 sequential and 80 concurrent listings of the connection test.
        server_.set_keep_alive_max_count(1000);
        // Binding to any port leaves the choice of a free port to the system, so tests running at
        // the same time do not collide.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() must come first: it makes listen_after_bind return on the server thread, and only
    // then can the join finish.
    ~StandIn() {
        server_.stop();
        thread_.join();
    }
    std::string endpoint() const {
        return "http://127.0.0.1:" + std::to_string(port_);
    }
    // The number of distinct source ports seen by /counted since construction.
    size_t connections() {
        std::lock_guard lock(mutex_);
        return ports_.size();
    }
    // What the bucket "page" answers from now on.
    void set_page(const std::string &page) {
        std::lock_guard lock(mutex_);
        page_ = page;
    }

private:
    // A one-entry listing with the fields in the appliance's order. The key and size are spliced
    // in unescaped, so a test can put text there that is over-long or not a number.
    static std::string listing(const std::string &key, const std::string &size) {
        return "<ListBucketResult><Name>b</Name><CreationDate>d</CreationDate><MaxKeys>1000</MaxKeys>"
               "<IsTruncated>false</IsTruncated><Contents><Key>" +
               key +
               "</Key><LastModified>d</LastModified>"
               "<ETag>e</ETag><Size>" +
               size +
               "</Size><Owner><ID>i</ID><DisplayName>n</DisplayName></Owner>"
               "<StorageClass>STANDARD</StorageClass></Contents></ListBucketResult>";
    }
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;  // guards ports_ and page_
    // A set, so repeated requests over one kept connection count once.
    std::set<int> ports_;
    std::string page_;
};

}  // namespace

// Each malformed body must give a null page and GS3_ERROR_INVALID_XML.
TEST(HttpTransport, AnswersOverTheLimitsOrMalformedAreErrorsNotCrashes) {
    StandIn stand_in;
    Client session(stand_in.endpoint(), "AKALICE", "alice-secret");
    for (const char *bucket : {"huge", "broken", "notxml", "longkey", "badsize"}) {
        SCOPED_TRACE(bucket);
        ErrorResult reply;
        EXPECT_EQ(list(session, bucket, {}, &reply), nullptr);
        EXPECT_TRUE(failed(reply, GS3_ERROR_INVALID_XML));
    }
    // A good listing on the same session after the five failures shows that those failures left
    // the client usable.
    ListingPtr fine = list(session, "counted");
    ASSERT_NE(fine, nullptr);
    EXPECT_EQ(keys_of(fine.get()), std::vector<std::string>{"k"});
}

TEST(HttpTransport, ListingEntriesAreReadWhateverTheOrderOfTheirFields) {
    StandIn stand_in;
    Client session(stand_in.endpoint(), "AKALICE", "alice-secret");
    ListingPtr page = list(session, "reordered");
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->num_objects, 1u);
    const gs3_contents_response *entry = page->objects[0];
    // Two Key elements are present; the first one counts.
    EXPECT_STREQ(gs3_str_value(entry->key), "first");
    EXPECT_EQ(entry->size, 7u);
    EXPECT_STREQ(gs3_str_value(entry->e_tag), "e");
    // A size of 1 shows the surrounding quotes were stripped rather than kept as text.
    EXPECT_EQ(gs3_str_size(entry->e_tag), 1u);
    EXPECT_STREQ(gs3_str_value(entry->last_modified), "t");
    EXPECT_STREQ(gs3_str_value(entry->storage_class), "GLACIER");
    ASSERT_NE(entry->owner, nullptr);
    EXPECT_STREQ(gs3_str_value(entry->owner->id), "i");
    EXPECT_STREQ(gs3_str_value(entry->owner->display_name), "n");
}

namespace {

// Quotes present text, so an empty field ('') and an absent one (null) produce different
// descriptions.
std::string text_or_null(const gs3_str *string) {
    return string ? "'" + std::string(string->value, string->size) + "'" : "null";
}

// Every field of a page, or how its request failed.
std::string described(const gs3_list_bucket_result_response *page, const ErrorResult &reply) {
    // A failure is described by its code and message, so the two reads of a page must fail in the
    // same way, not merely both fail.
    if (!page) return "failed " + std::to_string(reply.code) + ": " + reply.message;
    std::string out = "name " + text_or_null(page->name) + " created " + text_or_null(page->creation_date) +
                      " prefix " + text_or_null(page->prefix) + " delimiter " + text_or_null(page->delimiter) +
                      " marker " + text_or_null(page->marker) + " next " + text_or_null(page->next_marker) + " max " +
                      std::to_string(page->max_keys) + " truncated " + std::to_string(page->truncated);
    // Every field of every entry and every common prefix goes into the string. A difference
    // anywhere between the two readings makes the comparison at the call site fail and print both
    // descriptions.
    for (size_t i = 0; i < page->num_objects; ++i) {
        const gs3_contents_response *entry = page->objects[i];
        out += "\n  key " + text_or_null(entry->key) + " size " + std::to_string(entry->size) + " etag " +
               text_or_null(entry->e_tag) + " modified " + text_or_null(entry->last_modified) + " class " +
               text_or_null(entry->storage_class) + " version " + text_or_null(entry->version_id) + " latest " +
               std::to_string(entry->is_latest);
        out += entry->owner
                   ? " owner " + text_or_null(entry->owner->id) + " " + text_or_null(entry->owner->display_name)
                   : " no owner";
    }
    for (size_t i = 0; i < page->num_common_prefixes; ++i)
        out += "\n  folder " + text_or_null(page->common_prefixes[i]);
    return out + "\n  versions " + std::to_string(page->num_versioned_objects);
}

// A comment makes the library read the page as a tree; the comment changes nothing else.
std::string with_comment(const std::string &page) {
    // Finds the last "?>" before the root element, which is the end of the declaration. For
    // page_of(""), the 38-character declaration puts "?>" at 36, so the comment is inserted at 38.
    // A comment placed before the declaration would make the XML invalid, and the page would then
    // fail only in its commented read.
    const size_t declaration = page.rfind("?>", page.find("<ListBucketResult"));
    // No declaration: the comment goes first, ahead of the root.
    const size_t at = declaration == std::string::npos ? 0 : declaration + 2;
    return page.substr(0, at) + "<!-- read as a tree -->" + page.substr(at);
}

// One complete entry in the appliance's layout. The first case repeats it to make a page of two
// entries.
const std::string kEntry =
    "<Contents><Key>many/object-000001</Key><LastModified>2026-12-13T22:19:06.832Z</LastModified>"
    "<ETag>\"d41d8cd98f00b204e9800998ecf8427e\"</ETag><Size>12</Size><Owner><ID>cc56bd75</ID>"
    "<DisplayName>bench</DisplayName></Owner><StorageClass>STANDARD</StorageClass></Contents>";

// Wraps the given inside in a namespaced root after the given declaration. The root carries Name,
// CreationDate, MaxKeys 1000 and IsTruncated true; the huge key-count case overwrites that 1000.
std::string page_of(const std::string &inside,
                    const std::string &declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>") {
    return declaration + "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bench</Name>" +
           "<CreationDate>c</CreationDate><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>" + inside +
           "</ListBucketResult>";
}

}  // namespace

// Pages are read in one pass over their text where they are plain and as a tree
// where they are not; a page must come out the same either way, or fail the same.
TEST(HttpTransport, AListingPageReadsTheSameInOnePassAsAsATree) {
    StandIn stand_in;
    Client session(stand_in.endpoint(), "AKALICE", "alice-secret");
    // Each read stores the page on the server and then lists it, so both reads of a case see that
    // case's own text.
    auto read = [&](const std::string &page) {
        stand_in.set_page(page);
        ErrorResult reply;
        ListingPtr listing = list(session, "page", {}, &reply);
        return described(listing.get(), reply);
    };
    // Notes on three cases. In the huge key count, the MaxKeys text is located in page_of(""),
    // whose prefix is identical to the case's page, so the same offset points at the same "1000".
    // The unclosed root drops the last two characters, leaving the page ending in
    // "</ListBucketResul". The NUL case uses the s suffix, so the bytes after \0 stay in the
    // string instead of ending it there.
    const struct {
        const char *what;
        std::string page;
        std::string key;  // of the first entry, "" when the page fails
    } cases[] = {
        {"as the appliance writes it",
         page_of("<Prefix>many/</Prefix><Marker></Marker><Delimiter>/</Delimiter><NextMarker>many/object-000001"
                 "</NextMarker>" +
                 kEntry + kEntry + "<CommonPrefixes><Prefix>many/sub/</Prefix></CommonPrefixes>"),
         "many/object-000001"},
        {"without a declaration",
         "<ListBucketResult><Name>b</Name><CreationDate>d</CreationDate><MaxKeys>7</MaxKeys>"
         "<IsTruncated>false</IsTruncated>" +
             kEntry + "</ListBucketResult>",
         "many/object-000001"},
        {"entities",
         page_of("<Prefix>a&amp;b</Prefix><Contents><Key>a&amp;b&lt;c&gt;&quot;d&apos;</Key><Size>1</Size>"
                 "<ETag>&quot;tag&quot;</ETag></Contents>"),
         "a&b<c>\"d'"},
        {"laid out with blanks, a blank-only field and one with blanks around its text",
         page_of("\n  <Contents>\n    <Key> spaced </Key>\n    <Size>3</Size>\n    <Owner>\n"
                 "      <ID>  </ID>\n    </Owner>\n  </Contents>\n") +
             "\n",
         " spaced "},
        {"empty, absent and self-closed fields",
         page_of("<Prefix/><Delimiter></Delimiter><Contents><Key>k</Key><Size>0</Size><Owner/></Contents>"
                 "<Contents><Key/><Size>5</Size></Contents><CommonPrefixes/><CommonPrefixes><Other/>"
                 "</CommonPrefixes>"),
         "k"},
        {"fields reordered, repeated and unknown, with elements inside",
         page_of("<Extra a='1' b=\"x>y\"><Contents><Key>hidden</Key><Size>1</Size></Contents></Extra>"
                 "<Contents><StorageClass>GLACIER</StorageClass><Size>7</Size><Extra><Deep><Key>no</Key>"
                 "</Deep></Extra><Key>first</Key><Key>second</Key><Owner><DisplayName>n</DisplayName>"
                 "<ID>i</ID><ID>j</ID></Owner><Owner><ID>later</ID></Owner><s3:Key>prefixed</s3:Key>"
                 "<ETag>\"e\"</ETag><Size>8</Size></Contents><MaxKeys>5</MaxKeys><Name>second</Name>"),
         "first"},
        {"a huge key count and a quoted tag of one quote",
         page_of("<Contents><Key>k</Key><Size>18446744073709551615</Size><ETag>\"</ETag></Contents>")
             .replace(page_of("").find("1000"), 4, "99999999999"),
         "k"},
        // What only a tree reads.
        {"character references", page_of("<Contents><Key>&#65;&#x42;</Key><Size>1</Size></Contents>"), "AB"},
        {"CDATA", page_of("<Contents><Key><![CDATA[a<b]]></Key><Size>1</Size></Contents>"), "a<b"},
        {"line ends", page_of("<Contents><Key>a\r\nb\rc</Key><Size>1</Size></Contents>"), "a\nb\nc"},
        {"a comment inside a field", page_of("<Contents><Key>a<!-- x -->b</Key><Size>1</Size></Contents>"), "a"},
        {"Latin-1",
         page_of("<Contents><Key>caf\xe9</Key><Size>1</Size></Contents>",
                 "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"),
         "caf\xc3\xa9"},
        {"a second root", page_of("<Contents><Key>k</Key><Size>1</Size></Contents>") + "<ListBucketResult/>", "k"},
        {"a byte order mark", "\xef\xbb\xbf" + page_of("<Contents><Key>k</Key><Size>1</Size></Contents>"), "k"},
        // Pages that fail.
        {"a size that is no number", page_of("<Contents><Key>k</Key><Size>1x</Size></Contents>"), ""},
        {"an entry without a size", page_of("<Contents><Key>k</Key></Contents>"), ""},
        {"no key count", "<ListBucketResult><Name>b</Name></ListBucketResult>", ""},
        {"tags that do not match inside an unknown element", page_of("<Extra><a></b></Extra>"), ""},
        {"an unclosed root", page_of("").substr(0, page_of("").size() - 2), ""},
        {"another root", "<ListAllMyBucketsResult><MaxKeys>1</MaxKeys></ListAllMyBucketsResult>", ""},
        {"a NUL", page_of("<Contents><Key>a\0b</Key><Size>1</Size></Contents>"s), ""},
        {"a key over the text limit",
         page_of("<Contents><Key>" + std::string((64u << 10) + 1, 'k') + "</Key><Size>1</Size></Contents>"), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The page as served. Its description must be identical to that of the same page with a
        // comment added.
        const std::string plain = read(c.page);
        EXPECT_EQ(plain, read(with_comment(c.page)));
        if (c.key.empty()) {
            // rfind from position 0 matches only at the start, so this checks that the description
            // begins with "failed" and the invalid-XML code.
            EXPECT_EQ(plain.rfind("failed " + std::to_string(GS3_ERROR_INVALID_XML), 0), 0u) << plain;
        } else {
            // Looks for the quoted key anywhere in the description, so a short key such as k
            // matches only a whole field, not part of another.
            EXPECT_NE(plain.find("key '" + c.key + "'"), std::string::npos) << plain;
        }
    }
}

TEST(HttpTransport, RedirectsFollowTheClientsLimit) {
    StandIn stand_in;
    Client session(stand_in.endpoint(), "AKALICE", "alice-secret");
    ErrorResult reply;
    // /loop fails under the default limit, while /moved, which needs one hop, succeeds in reaching
    // /notxml. Together they show the limit counts hops.
    list(session, "loop", {}, &reply);
    EXPECT_TRUE(failed(reply, GS3_ERROR_TOO_MANY_REDIRECTS));
    list(session, "moved", {}, &reply);
    EXPECT_TRUE(failed(reply, GS3_ERROR_INVALID_XML)) << "one redirect is followed";
    // With a client-wide limit of 0, the single hop of /moved is already one too many.
    gs3_client_set_num_redirects(session, 0);
    list(session, "moved", {}, &reply);
    EXPECT_TRUE(failed(reply, GS3_ERROR_TOO_MANY_REDIRECTS));

    // A request's own limit wins over the client's, in both directions.
    for (const auto &[client_limit, request_limit, code] :
         {std::tuple{0u, 1u, GS3_ERROR_INVALID_XML}, std::tuple{5u, 0u, GS3_ERROR_TOO_MANY_REDIRECTS}}) {
        // With a client limit of 0 and a request limit of 1, the hop is taken and the result is
        // invalid XML. With 5 and 0, it is refused. The request's setting replaces the client's
        // whether it is higher or lower.
        gs3_client_set_num_redirects(session, client_limit);
        RequestPtr request(gs3_init_get_bucket_request("moved"));
        gs3_request_set_max_redirects(request.get(), request_limit);
        gs3_list_bucket_result_response *response = nullptr;
        reply = take(gs3_get_bucket_request(session, request.get(), &response));
        gs3_list_bucket_result_response_free(response);
        EXPECT_TRUE(failed(reply, code)) << client_limit << " " << request_limit;
    }
}

TEST(HttpTransport, ErrorBodiesBecomeRecordsAndNeverReachTheDataCallback) {
    StandIn stand_in;
    Client session(stand_in.endpoint(), "AKALICE", "alice-secret");
    ErrorResult reply;
    list(session, "html500", {}, &reply);
    // HTML carries no error code, so the code comes from the status, and the resource is the
    // requested path.
    EXPECT_TRUE(refused(reply, 500, "HttpStatus500"));
    EXPECT_EQ(reply.resource, "/html500");

    RequestPtr request(gs3_init_get_object_request("b", "missing", 0));
    bool called = false;
    // Sets the flag passed as user data and claims every byte. Had the error body reached this
    // callback, called would become true.
    auto never = [](void *, size_t size, size_t count, void *user) {
        *static_cast<bool *>(user) = true;
        return size * count;
    };
    reply = take(gs3_get_object_request(session, request.get(), &called, never));
    EXPECT_TRUE(refused(reply, 404, "NoSuchKey"));
    EXPECT_EQ(reply.error_message, "gone");
    // The RequestId text 42 is read as a number.
    EXPECT_EQ(reply.resource_id, 42u);
    EXPECT_FALSE(called);
}

// A long get lands its body in the caller's memory; what that reader does not
// take on (a redirect, a body of no stated length) goes the usual way unchanged,
// and an error answer is an error record as ever.
TEST(HttpTransport, ALongGetLandsInTheCallersMemoryAndTheRestGoesTheUsualWay) {
    StandIn stand_in;
    Client session(stand_in.endpoint(), "AKALICE", "alice-secret");
    const struct {
        const char *key;
        bool lands;
    } cases[] = {{"big", true}, {"big-chunked", false}, {"big-moved", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        std::string data;
        size_t landed = 0;
        const ErrorResult reply = get_object_landing(session, "b", c.key, kBigBytes, data, landed);
        ASSERT_TRUE(reply.ok) << reply;
        // Comparing with == inside EXPECT_TRUE means a mismatch does not print two 5 MiB strings.
        EXPECT_TRUE(data == big_object());
        // The bytes that came with the answer's head are the only ones handed over from elsewhere.
        if (c.lands)
            EXPECT_GE(landed, kBigBytes - (16u << 10));
        else
            EXPECT_EQ(landed, 0u);
    }
    std::string data;
    size_t landed = 0;
    // A 404 on the landing path. The error document must not show up as object data.
    const ErrorResult reply = get_object_landing(session, "b", "missing", kBigBytes, data, landed);
    EXPECT_TRUE(refused(reply, 404, "NoSuchKey"));
    EXPECT_EQ(reply.error_message, "gone");
    EXPECT_TRUE(data.empty());
}

TEST(HttpTransport, ConnectionsAreKeptAndOnePerConcurrentRequest) {
    StandIn stand_in;
    Client session(stand_in.endpoint(), "AKALICE", "alice-secret");
    // Twenty sequential listings over one kept-alive connection, so /counted sees a single source
    // port.
    for (int i = 0; i < 20; ++i) ASSERT_NE(list(session, "counted"), nullptr);
    EXPECT_EQ(stand_in.connections(), 1u);

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Four threads share one session. The bound of five allows the first connection plus one for
    // each thread.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                if (!list(session, "counted")) ++failures;
        });
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_LE(stand_in.connections(), 5u);
}

namespace {

// A listening socket on a free loopback port, which goes to `port`.
int listen_on_loopback(int &port) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(address.sin_port);
    return listener;
}

// An appliance that stops answering, as one stopped with SIGSTOP does: the
// kernel accepts connections, then nothing comes back (Silent); or one that
// answers 200 with a body of `length` bytes sent one byte every 100 ms (Trickle).
class Unresponsive {
public:
    enum Mode { Silent, Trickle };

    // The socket listens before the thread starts, so the kernel completes connections through the
    // backlog even before serve accepts them. The default length of 100000 bytes would take about
    // 10000 s to trickle, so a time-out always ends the request first.
    explicit Unresponsive(Mode mode, size_t length = 100000) : mode_(mode), length_(length) {
        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    // Sets stop_, then joins. serve sees the flag within one poll time-out of 100 ms. The
    // connections are closed only after the join, because serve alone uses the list until then.
    ~Unresponsive() {
        stop_ = true;
        thread_.join();
        for (const auto &[connection, sent] : connections_) close(connection);
        close(listener_);
    }
    std::string endpoint() const {
        return "http://127.0.0.1:" + std::to_string(port_);
    }

private:
    // One thread: accepts, and every 100 ms sends each trickled connection one
    // more byte. Requests are never read: the socket buffers hold them.
    void serve() {
        // The 100 ms poll bounds how soon stop_ is seen and sets the pace of the trickle: at most
        // one byte per connection per pass.
        while (!stop_) {
            pollfd wait{listener_, POLLIN, 0};
            if (poll(&wait, 1, 100) > 0) {
                const int connection = accept(listener_, nullptr, nullptr);
                if (connection >= 0) start(connection);
            }
            if (mode_ == Trickle)
                for (auto &[connection, sent] : connections_)
                    if (sent < length_ && send(connection, "x", 1, MSG_NOSIGNAL) == 1) ++sent;
        }
    }
    // Silent mode only records the connection, so the client sees an open socket that never
    // answers. Trickle sends at once a head that states length_ bytes, and serve then supplies the
    // body.
    void start(int connection) {
        connections_.emplace_back(connection, 0);
        if (mode_ != Trickle) return;
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length_) + "\r\n\r\n";
        (void)!send(connection, head.data(), head.size(), MSG_NOSIGNAL);
    }

    Mode mode_;
    size_t length_;
    int listener_ = -1;
    int port_ = 0;
    // Written by the destructor's thread and read by serve, hence atomic.
    std::atomic<bool> stop_{false};
    // Each connection and the body bytes it was sent; only the serving thread
    // touches them until it is joined.
    std::vector<std::pair<int, size_t>> connections_;
    std::thread thread_;
};

// Lists bucket b and returns only the error record. The page, if any, is freed straight away.
ErrorResult list_bucket(gs3_client *client) {
    RequestPtr request(gs3_init_get_bucket_request("b"));
    gs3_list_bucket_result_response *response = nullptr;
    ErrorResult reply = take(gs3_get_bucket_request(client, request.get(), &response));
    gs3_list_bucket_result_response_free(response);
    return reply;
}

ErrorResult get_some(gs3_client *client) {
    std::string data;
    return get_object(client, "b", "k", data);
}

ErrorResult put_some(gs3_client *client) {
    // A body of 10 bytes.
    return put_object(client, "b", "k", "ten bytes!");
}

}  // namespace

TEST(HttpTransport, AnApplianceThatStopsAnsweringFailsTheRequestInsteadOfHangingIt) {
    struct Case {
        const char *title;
        Unresponsive::Mode mode;
        uint32_t stall;
        uint32_t deadline;
        ErrorResult (*request)(gs3_client *);
        const char *why;  // in the error's message
    };
    // stall and deadline are passed to gs3_client_set_timeouts. With no answer, a stall of 1 must
    // end listings, gets and puts even when the deadline is 600. The endless trickle never stalls,
    // so only the deadline of 1 can end it.
    const Case cases[] = {
        {"listing, no answer", Unresponsive::Silent, 1, 0, list_bucket, "stall time-out"},
        {"get, no answer", Unresponsive::Silent, 1, 600, get_some, "stall time-out"},
        {"put, no answer", Unresponsive::Silent, 1, 600, put_some, "stall time-out"},
        {"listing, endless trickle", Unresponsive::Trickle, 600, 1, list_bucket, "request time-out of 1 seconds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh server for each case, so no case inherits another's connections.
        Unresponsive appliance(c.mode);
        Client session(appliance.endpoint(), "AKALICE", "alice-secret");
        gs3_client_set_timeouts(session, c.stall, c.deadline);
        const ErrorResult reply = c.request(session);
        EXPECT_TRUE(failed(reply, GS3_ERROR_REQUEST_FAILED));
        EXPECT_NE(reply.message.find(c.why), std::string::npos) << reply.message;
    }
}

TEST(HttpTransport, ADownloadThatTricklesFailsOnItsRate) {
    // 100 bytes, one every 100 ms: never silent, but far below any useful rate.
    Unresponsive appliance(Unresponsive::Trickle, 100);
    Client session(appliance.endpoint(), "AKALICE", "alice-secret");
    // Stall 1 and no deadline. A byte every 100 ms is never a second of silence, so the expected
    // message is the rate check's, for under 1024 bytes a second over 1 s.
    gs3_client_set_timeouts(session, 1, 0);
    std::string data;
    const ErrorResult reply = get_object(session, "b", "k", data);
    EXPECT_TRUE(failed(reply, GS3_ERROR_REQUEST_FAILED));
    EXPECT_NE(reply.message.find("slower than 1024 bytes a second for 1 seconds"), std::string::npos) << reply.message;
}

TEST(HttpTransport, TheRequestDeadlineLeavesObjectDataAlone) {
    // 30 bytes, one every 100 ms: longer than the deadline, but always moving.
    Unresponsive appliance(Unresponsive::Trickle, 30);
    Client session(appliance.endpoint(), "AKALICE", "alice-secret");
    // Stall 600 and deadline 1, against a 30-byte body that takes about 3 s. The get must still
    // succeed, so the deadline leaves object data alone.
    gs3_client_set_timeouts(session, 600, 1);
    std::string data;
    const ErrorResult reply = get_object(session, "b", "k", data);
    EXPECT_TRUE(reply.ok) << reply;
    EXPECT_EQ(data, std::string(30, 'x'));
}

// An upload whose body keeps moving takes as long as it needs, past the
// request deadline.
TEST(HttpTransport, APutWhoseBodyMovesOutlastsTheDeadline) {
    // This test is not parameterised, so it picks HTTP for the Lab made next.
    use_transport(Transport::Http);
    Lab lab;
    Client alice = lab.alice();
    ASSERT_TRUE(put_bucket(alice, "b").ok);
    // Stall 5 and deadline 1. The body below needs at least five read calls of 300 ms each, which
    // runs past the deadline but never goes silent for 5 s.
    gs3_client_set_timeouts(alice, 5, 1);
    struct Body {
        std::string data = pattern(5 * 4096, 1);
        size_t sent = 0;
    } body;
    auto read = [](void *buffer, size_t size, size_t count, void *user) {
        auto &b = *static_cast<Body *>(user);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // At most 4096 bytes a call, and never past the end of data.
        const size_t n = std::min({size * count, b.data.size() - b.sent, size_t{4096}});
        std::memcpy(buffer, b.data.data() + b.sent, n);
        b.sent += n;
        return n;
    };
    RequestPtr request(gs3_init_put_object_request("b", "k", body.data.size()));
    const ErrorResult reply = take(gs3_put_object_request(alice, request.get(), &body, read));
    EXPECT_TRUE(reply.ok) << reply;
    std::string back;
    EXPECT_TRUE(get_object(alice, "b", "k", back).ok);
    EXPECT_EQ(back, body.data);
}

namespace {

// Answers the requests of one kept-alive connection with `answers`, in turn,
// each after `delay`, as an appliance busy with long work would; then closes
// the connection at once (`close_after`) or waits for the client to.
class Scripted {
public:
    // The socket listens before serve starts, so a client can connect as soon as endpoint() is
    // known.
    explicit Scripted(std::vector<std::string> answers, std::chrono::milliseconds delay = {}, bool close_after = false)
        : answers_(std::move(answers)), delay_(delay), close_after_(close_after) {
        listener_ = listen_on_loopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting down the listener wakes a serve still blocked in accept, so the join cannot hang
    // when no client connected. If serve is instead waiting in recv for the client to close, the
    // tests declare the Client after this object, so the Client is destroyed first.
    ~Scripted() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string endpoint() const {
        return "http://127.0.0.1:" + std::to_string(port_);
    }

private:
    // Serves exactly one connection, answering one script entry for each request head. Only heads
    // are looked for: bytes after a blank line stay in request and are searched for the next head.
    void serve() {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::string request;
        char buffer[4096];
        for (const std::string &answer : answers_) {
            size_t end;
            // Reads until a whole head is buffered. A recv of 0 or an error leaves end at npos,
            // and the script stops.
            while ((end = request.find("\r\n\r\n")) == std::string::npos) {
                const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<size_t>(got));
            }
            if (end == std::string::npos) break;
            // Drops the consumed head, including its blank line, so the next search starts after
            // it.
            request.erase(0, end + 4);
            // The delay comes before every answer; for example, 1500 ms in the deadline test,
            // which outlasts its 1-second limits.
            std::this_thread::sleep_for(delay_);
            (void)!send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        // Unless told to close, the connection stays open until the client
        // closes it: an answer cut short is a stall, not an end.
        while (!close_after_ && recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        close(connection);
    }

    std::vector<std::string> answers_;
    std::chrono::milliseconds delay_;
    bool close_after_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

// A header line that continues nothing, at the start of an answer on a
// connection that served an earlier request: libcurl of this generation read
// freed memory there when the same handle was used again.
TEST(HttpTransport, AFoldedFirstHeaderOnAReusedConnectionIsOnlyABadAnswer) {
    // The first answer, to the head request, leaves the connection open for reuse. The second
    // answer begins its headers with a tab, which continues no earlier line.
    Scripted appliance({
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nETag: \"0\"\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\tContent-Type: application/xml\r\nContent-Length: 4\r\n\r\n<x/>",
    });
    Client session(appliance.endpoint(), "AKALICE", "alice-secret");
    RequestPtr head_request(gs3_init_head_object_request("b", "k"));
    gs3_head_object_response *head = nullptr;
    take(gs3_head_object_request(session, head_request.get(), &head));
    gs3_head_object_response_free(head);
    const ErrorResult listing = list_bucket(session);
    // Only a failure is required; no error code is checked.
    EXPECT_FALSE(listing.ok);
}

namespace {

ErrorResult delete_folder(gs3_client *client) {
    RequestPtr request(gs3_init_delete_folder_recursively_granary_request("f/", "b"));
    return take(gs3_delete_folder_recursively_granary_request(client, request.get()));
}

ErrorResult force_delete_bucket(gs3_client *client) {
    RequestPtr request(gs3_init_delete_bucket_granary_request("b"));
    // The forced form of the bucket delete, which the deadline test counts as work of no
    // foreseeable length.
    gs3_request_set_force(request.get(), GS3_TRUE);
    return take(gs3_delete_bucket_granary_request(client, request.get()));
}

ErrorResult cancel(gs3_client *client) {
    RequestPtr request(gs3_init_cancel_job_granary_request("j"));
    return take(gs3_cancel_job_granary_request(client, request.get()));
}

ErrorResult delete_one(gs3_client *client) {
    return delete_object(client, "b", "k");
}

}  // namespace

// Work of no foreseeable length may be slow, as long as the exchange is alive:
// the appliance's silence while it works is no time-out, a stall of its answer is.
TEST(HttpTransport, OnlyBoundedRequestsHaveADeadline) {
    const std::string done = "HTTP/1.1 204 No Content\r\n\r\n";
    struct Case {
        const char *title;
        ErrorResult (*request)(gs3_client *);
        std::string answer;
        const char *why;  // in the error's message; null: it succeeds
    };
    // Each server waits 1.5 s before answering, and the client's stall and deadline are both 1 s.
    // The three long-work requests must still succeed. The object delete must hit its deadline.
    // The recursive delete whose answer sends 2 of its 10 stated bytes and then nothing must hit
    // the stall.
    const Case cases[] = {
        {"recursive delete", delete_folder, done, nullptr},
        {"forced bucket delete", force_delete_bucket, done, nullptr},
        {"cancel", cancel, done, nullptr},
        {"object delete", delete_one, done, "request time-out of 1 seconds"},
        {"recursive delete, answer stalls", delete_folder, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab",
         "stall time-out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        // close_after is false, so after its one answer the connection stays open. The cut body is
        // then a stall, not an end.
        Scripted appliance({c.answer}, std::chrono::milliseconds(1500));
        Client session(appliance.endpoint(), "AKALICE", "alice-secret");
        gs3_client_set_timeouts(session, 1, 1);
        const ErrorResult reply = c.request(session);
        if (!c.why) {
            EXPECT_TRUE(reply.ok) << reply;
            continue;
        }
        EXPECT_TRUE(failed(reply, GS3_ERROR_REQUEST_FAILED));
        EXPECT_NE(reply.message.find(c.why), std::string::npos) << reply.message;
    }
}

// A long get that lands its body in the caller's memory fails as any get does
// when its answer breaks off, trickles or never comes: never a success.
TEST(HttpTransport, ALongGetCutShortTricklingOrUnansweredFails) {
    struct Case {
        const char *title;
        std::function<std::string()> start;  // the appliance's endpoint
        uint32_t stall;
        const char *why;  // in the error's message
    };
    // The servers are held outside the cases so that each one lives through its request. A later
    // make_unique replaces, and so destroys, the server of an earlier case.
    std::unique_ptr<Scripted> cut;
    std::unique_ptr<Unresponsive> slow;
    const Case cases[] = {
        {"cut short",
         [&] {
             cut = std::make_unique<Scripted>(
                 std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"},
                 std::chrono::milliseconds(0), true);
             return cut->endpoint();
         },
         600, "The answer ended after 10 of 100 bytes"},
        {"trickle",
         [&] {
             slow = std::make_unique<Unresponsive>(Unresponsive::Trickle, 100);
             return slow->endpoint();
         },
         1, "slower than 1024 bytes a second for 1 seconds"},
        {"no answer",
         [&] {
             slow = std::make_unique<Unresponsive>(Unresponsive::Silent);
             return slow->endpoint();
         },
         1, "stall time-out"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        Client session(c.start(), "AKALICE", "alice-secret");
        // No deadline in any case. A stall of 600 in the cut case leaves the early end as the only
        // cause.
        gs3_client_set_timeouts(session, c.stall, 0);
        std::string data;
        size_t landed = 0;
        const ErrorResult reply = get_object_landing(session, "b", "k", kBigBytes, data, landed);
        EXPECT_TRUE(failed(reply, GS3_ERROR_REQUEST_FAILED));
        EXPECT_NE(reply.message.find(c.why), std::string::npos) << reply.message;
    }
}

// A long put goes out from the caller's memory where its source offers it and
// through the read callback where it does not, metadata and all; a short one
// keeps to libcurl's path. Refusals, aborts and bodies that end early fail as
// they do on that path, and store nothing.
TEST(HttpTransport, ALongPutIsSentFromTheCallersMemory) {
    use_transport(Transport::Http);
    Lab lab;
    Client alice = lab.alice();
    ASSERT_TRUE(put_bucket(alice, "b").ok);
    size_t in_place = 0;
    // A 5 MiB body. If pieces are 512 KiB each, as the comment on the check says, every other
    // piece of ten is five pieces, 2.5 MiB, which passes the check of at least 2 MiB and stays
    // below the whole.
    ErrorResult reply = put_object_offered(alice, "b", "k", big_object(), in_place);
    ASSERT_TRUE(reply.ok) << reply;
    EXPECT_GE(in_place, 2u << 20);  // every other piece, of 512 KiB each
    EXPECT_LT(in_place, kBigBytes);
    std::string back;
    ASSERT_TRUE(get_object(alice, "b", "k", back).ok);
    EXPECT_TRUE(back == big_object());
    HeadPtr info = head(alice, "b", "k");
    ASSERT_NE(info, nullptr);
    // The returned entry belongs to the test and is freed below. The value 42 is expected from the
    // helper's metadata.
    gs3_metadata_entry *modtime = gs3_metadata_get_entry(info->metadata, "tarvex-modtime");
    ASSERT_NE(modtime, nullptr);
    EXPECT_EQ(text(modtime->values[0]), "42");
    gs3_metadata_entry_free(modtime);

    // A 1000-byte body counts as short. in_place is reused from the previous put, so this check
    // also requires the helper to reset it to 0.
    ASSERT_TRUE(put_object_offered(alice, "b", "short", pattern(1000), in_place).ok);
    EXPECT_EQ(in_place, 0u);

    // 3u << 20 is 3145728 bytes of the 5242880 in big_object. abort_at makes the read callback
    // abort at that point, and end_at ends the body there. Each case must leave no object named
    // bad behind.
    const struct {
        const char *title;
        const char *bucket;
        SourcePlan plan;
        const char *why;  // in the error's message; null: the appliance's 404
    } cases[] = {
        {"no such bucket", "none", {}, nullptr},
        {"aborted", "b", {3u << 20, UINT64_MAX}, "The read callback aborted the upload"},
        {"ended early", "b", {UINT64_MAX, 3u << 20}, "The body ended after 3145728 of 5242880 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        reply = put_object_offered(alice, c.bucket, "bad", big_object(), in_place, c.plan);
        if (c.why) {
            EXPECT_TRUE(failed(reply, GS3_ERROR_REQUEST_FAILED));
            EXPECT_NE(reply.message.find(c.why), std::string::npos) << reply.message;
        } else {
            EXPECT_TRUE(refused(reply, 404, "NoSuchBucket"));
        }
        EXPECT_EQ(head(alice, "b", "bad"), nullptr);
    }
}

// A long put whose appliance answers before the body is all out takes that
// answer; one whose appliance takes nothing fails the stall time-out.
TEST(HttpTransport, ALongPutAnsweredEarlyOrNeverTakenFails) {
    std::unique_ptr<Scripted> early;
    std::unique_ptr<Unresponsive> silent;
    const struct {
        const char *title;
        std::function<std::string()> start;
    } cases[] = {
        {"answered early",
         [&] {
             // Closes right after the 403, while most of the 64 MiB body is still unsent.
             early = std::make_unique<Scripted>(
                 std::vector<std::string>{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"},
                 std::chrono::milliseconds(0), true);
             return early->endpoint();
         }},
        {"never taken",
         [&] {
             silent = std::make_unique<Unresponsive>(Unresponsive::Silent);
             return silent->endpoint();
         }},
    };
    // A server that reads nothing lets the socket buffers fill, so the upload stops moving.
    const std::string body = pattern(64u << 20, 3);  // more than the socket buffers hold
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        Client session(c.start(), "AKALICE", "alice-secret");
        // Stall 1 and no deadline. The never-taken case is expected to fail on the rate check.
        gs3_client_set_timeouts(session, 1, 0);
        size_t in_place = 0;
        const ErrorResult reply = put_object_offered(session, "b", "k", body, in_place);
        EXPECT_FALSE(reply.ok);
        // early is set only by the first case and is reset here, so the second case takes the else
        // branch.
        if (early) {
            EXPECT_EQ(reply.http, 403) << reply;
            early.reset();
        } else {
            EXPECT_NE(reply.message.find("slower than 1024 bytes a second for 1 seconds"), std::string::npos)
                << reply.message;
        }
    }
}
