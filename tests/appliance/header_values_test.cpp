// Header values as the appliance reads them off the wire and writes them back:
// the header block as sent, and metadata values in and out of encoded-words.
#include "server/header_values.h"

#include <gtest/gtest.h>

using namespace granary::server;
using granary::metadata_value_in;
using granary::metadata_value_out;

TEST(HeaderValues, TheBlockKeepsEmptyValuesAndDecodesNothing) {
    const httplib::Headers headers = raw_headers(
        "PUT /b/k HTTP/1.1\r\nHost: h\r\nx-amz-meta-empty:\r\nx-amz-meta-pct:  100%25 a+b \t\r\n"
        "no colon\r\nbad name: x\r\n: nameless\r\nbare: a\rb\r\nx-amz-meta-two: 1\r\nX-Amz-Meta-Two: 2\r\n\r\nbody: "
        "not a header");
    const httplib::Headers expected = {{"Host", "h"},
                                       {"x-amz-meta-empty", ""},
                                       {"x-amz-meta-pct", "100%25 a+b"},
                                       {"x-amz-meta-two", "1"},
                                       {"X-Amz-Meta-Two", "2"}};
    EXPECT_EQ(headers, expected);
    EXPECT_EQ(raw_headers("GET / HTTP/1.1\nA: 1\n\n"), (httplib::Headers{{"A", "1"}}));
}

TEST(HeaderValues, RawValuesReplaceTheLibrarysAndItsOwnHeadersStay) {
    httplib::Request req;
    req.headers = {{"x-amz-meta-pct", "100%"}, {"REMOTE_ADDR", "127.0.0.1"}};
    restore_raw_headers(req, {{"x-amz-meta-pct", "100%25"}, {"x-amz-meta-empty", ""}});
    EXPECT_EQ(req.headers,
              (httplib::Headers{{"x-amz-meta-pct", "100%25"}, {"x-amz-meta-empty", ""}, {"REMOTE_ADDR", "127.0.0.1"}}));
}

TEST(HeaderValues, MetadataComingIn) {
    const struct {
        const char *given, *stored;
    } cases[] = {
        {"", ""},
        {"plain =? not a word ?=", "plain =? not a word ?="},
        {"Hello World\xc3\xa9", "Hello World\xc3\xa9"},  // UTF-8 as sent (curl)
        {"Hello World\xe9", "Hello World\xc3\xa9"},      // ISO-8859-1 (Python's http.client)
        {"=?UTF-8?B?SGVsbG8gV29ybGTDqQ==?=", "Hello World\xc3\xa9"},
        {"=?utf-8?q?caf=C3=A9_au?= =?ISO-8859-1?Q?_lait=E9?=", "caf\xc3\xa9 au lait\xc3\xa9"},  // adjacent words join
        {"a =?US-ASCII?Q?b?= c", "a b c"},
        {"=?UTF-8*en?B?w6k=?=", "\xc3\xa9"},         // with a language
        {"=?UTF-8?B?/w==?=", "=?UTF-8?B?/w==?="},    // not UTF-8 inside: kept as sent
        {"=?KOI8-R?B?w6k=?=", "=?KOI8-R?B?w6k=?="},  // a charset not read
        {"=?UTF-8?Q?a=0D=0Ab?=", "a\r\nb"},          // stored; encoded again on the way out
        {"=?UTF-8?Q?bad=ZZ?= =?UTF-8?B?!!?=", "=?UTF-8?Q?bad=ZZ?= =?UTF-8?B?!!?="},
    };
    for (const auto &c : cases) EXPECT_EQ(metadata_value_in(c.given), c.stored) << c.given;
}

TEST(HeaderValues, MetadataGoingOutIsPrintableAsciiAndDecodesBack) {
    const struct {
        const char *stored, *sent;
    } cases[] = {
        {"", ""},
        {"plain ~ text", "plain ~ text"},
        {"Hello World\xc3\xa9", "=?UTF-8?B?SGVsbG8gV29ybGTDqQ==?="},
        {"a\r\nX-Injected: 1", "=?UTF-8?B?YQ0KWC1JbmplY3RlZDogMQ==?="},
        {"tab\there", "=?UTF-8?B?dGFiCWhlcmU=?="},
        {"\x7f", "=?UTF-8?B?fw==?="},
        {"\xe9", "=?UTF-8?B?w6k=?="},  // stored by an earlier version as it came: read as ISO-8859-1
    };
    for (const auto &c : cases) {
        const std::string sent = metadata_value_out(c.stored);
        EXPECT_EQ(sent, c.sent) << c.stored;
        EXPECT_TRUE(header_value_safe(sent));
        if (std::string(c.stored) != "\xe9") {
            EXPECT_EQ(metadata_value_in(sent), c.stored);
        }
    }
}

TEST(HeaderValues, SafeValues) {
    EXPECT_TRUE(header_value_safe("attachment; filename=\"a b.txt\" \xc3\xa9"));
    for (const char *unsafe : {"a\r\nb", "a\nb", "a\tb", "\x7f", "\x01"}) EXPECT_FALSE(header_value_safe(unsafe));
    EXPECT_FALSE(header_value_safe(std::string("a\0b", 3)));
}
