// The server's pure functions: paths, PORT/EPRT targets, MFMT times.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "data_channel.h"
#include "data_peers.h"
#include "listing.h"
#include "paths.h"

namespace tarvex::server {
namespace {

struct PathCase {
    const char *cwd;
    const char *argument;
    const char *expected;
};

// Arguments resolve against cwd, and "." and empty parts vanish. ".." at the root stays at the
// root, so no argument climbs above "/": from /a, ../../../etc/passwd gives /etc/passwd. "..." and
// names with spaces are ordinary names.
TEST(Paths, NormaliseAgainstTheWorkingDirectory) {
    const PathCase cases[] = {
        {"/", "", "/"},
        {"/", "a", "/a"},
        {"/a/b", "c", "/a/b/c"},
        {"/a/b", "/c", "/c"},
        {"/a/b", "..", "/a"},
        {"/a/b", "../..", "/"},
        {"/a", "../../../etc/passwd", "/etc/passwd"},
        {"/", "..", "/"},
        {"/a", "./b/./c/", "/a/b/c"},
        {"/a", "b//c", "/a/b/c"},
        {"/a", "//", "/"},
        {"/a", "b/../../..", "/"},
        {"/a", "...", "/a/..."},
        {"/a", "b c", "/a/b c"},
    };
    for (const PathCase &c : cases) {
        EXPECT_EQ(paths_normalise(c.cwd, c.argument), c.expected) << c.cwd << " + " << c.argument;
    }
}

// Joins host and port with a colon and no brackets, so an IPv6 host reads "::1:6275".
std::string host_and_port(const sockaddr_storage &address) {
    return data_channel_host(address) + ":" + std::to_string(data_channel_port(address));
}

struct TargetCase {
    const char *argument;
    TargetParse parse;
    const char *target;  // host:port when parsed
};

// PORT takes six decimal fields, and the last two are the port's high and low byte: 4,1 gives
// 4*256+1 = 1025 and 255,255 gives 65535. A wrong field count, a value over 255, an empty, spaced
// or negative field, and the six-digit 000004 are all Malformed.
TEST(DataTargets, PortArguments) {
    const TargetCase cases[] = {
        {"127,0,0,1,4,1", TargetParse::Ok, "127.0.0.1:1025"}, {"192,0,2,7,255,255", TargetParse::Ok, "192.0.2.7:65535"},
        {"127,0,0,1,4", TargetParse::Malformed, ""},          {"127,0,0,1,4,1,1", TargetParse::Malformed, ""},
        {"127,0,0,256,4,1", TargetParse::Malformed, ""},      {"127,0,0,1,4,", TargetParse::Malformed, ""},
        {"127,0,0,1, 4,1", TargetParse::Malformed, ""},       {"127,0,0,-1,4,1", TargetParse::Malformed, ""},
        {"a,b,c,d,e,f", TargetParse::Malformed, ""},          {"127,0,0,1,000004,1", TargetParse::Malformed, ""},
    };
    for (const TargetCase &c : cases) {
        sockaddr_storage target{};
        EXPECT_EQ(data_channel_parse_port(c.argument, target), c.parse) << c.argument;
        if (c.parse == TargetParse::Ok) {
            EXPECT_EQ(host_and_port(target), c.target) << c.argument;
        }
    }
}

// The first character is the delimiter, so ! works as well as |, but a space does not. Protocol 1
// needs an IPv4 address and 2 an IPv6 one, and a mismatch is Malformed, while an unknown protocol
// number gets its own result. Port 0, port 65536, a missing last delimiter and an extra field are
// refused.
TEST(DataTargets, EprtArguments) {
    const TargetCase cases[] = {
        {"|1|127.0.0.1|6275|", TargetParse::Ok, "127.0.0.1:6275"},
        {"|2|::1|6275|", TargetParse::Ok, "::1:6275"},
        {"!1!10.0.0.2!2000!", TargetParse::Ok, "10.0.0.2:2000"},
        {"|3|127.0.0.1|6275|", TargetParse::UnsupportedProtocol, ""},
        {"|1|127.0.0.1|0|", TargetParse::Malformed, ""},
        {"|1|127.0.0.1|65536|", TargetParse::Malformed, ""},
        {"|1|127.0.0.1|6275", TargetParse::Malformed, ""},
        {"|1|::1|6275|", TargetParse::Malformed, ""},
        {"|2|127.0.0.1|6275|", TargetParse::Malformed, ""},
        {"|1|127.0.0.1|6275|x|", TargetParse::Malformed, ""},
        {"|1|", TargetParse::Malformed, ""},
        {" 1 127.0.0.1 6275 ", TargetParse::Malformed, ""},
    };
    for (const TargetCase &c : cases) {
        sockaddr_storage target{};
        EXPECT_EQ(data_channel_parse_eprt(c.argument, target), c.parse) << c.argument;
        if (c.parse == TargetParse::Ok) {
            EXPECT_EQ(host_and_port(target), c.target) << c.argument;
        }
    }
}

// Builds an address of the family the text implies, where any colon makes it IPv6. The port is
// stored in network byte order, as the socket structures hold it.
sockaddr_storage address_of(const char *host, int port) {
    sockaddr_storage out{};
    if (std::string(host).find(':') != std::string::npos) {
        auto &six = reinterpret_cast<sockaddr_in6 &>(out);
        six.sin6_family = AF_INET6;
        six.sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, host, &six.sin6_addr);
    } else {
        auto &four = reinterpret_cast<sockaddr_in &>(out);
        four.sin_family = AF_INET;
        four.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host, &four.sin_addr);
    }
    return out;
}

TEST(DataPeers, TheClientsOwnAddressOrAnAllowedNetworkAndUnprivilegedTargets) {
    std::vector<DataPeerNetwork> allowed;
    ASSERT_TRUE(data_peers_parse("198.51.100.0/24,2001:db8::/32,203.0.113.9", allowed));
    struct {
        const char *client;
        const char *peer;
        int port;
        bool connecting;
        DataPeerVerdict verdict;
        bool authenticated = false;
    } const cases[] = {
        {"192.0.2.7", "192.0.2.7", 1024, true, DataPeerVerdict::Allowed},
        {"192.0.2.7", "192.0.2.7", 1023, true, DataPeerVerdict::LowPort},
        {"192.0.2.7", "192.0.2.7", 21, false, DataPeerVerdict::Allowed},  // a source port
        {"192.0.2.7", "192.0.2.8", 5000, true, DataPeerVerdict::NotTheClient},
        {"192.0.2.7", "192.0.2.8", 5000, false, DataPeerVerdict::NotTheClient},
        {"::ffff:192.0.2.7", "192.0.2.7", 5000, true, DataPeerVerdict::Allowed},
        {"::1", "::1", 5000, true, DataPeerVerdict::Allowed},
        {"::1", "127.0.0.1", 5000, true, DataPeerVerdict::NotTheClient},
        {"192.0.2.7", "198.51.100.200", 5000, true, DataPeerVerdict::Allowed},
        {"192.0.2.7", "::ffff:198.51.100.1", 5000, false, DataPeerVerdict::Allowed},
        {"192.0.2.7", "198.51.101.1", 5000, true, DataPeerVerdict::NotTheClient},
        {"192.0.2.7", "198.51.100.200", 80, true, DataPeerVerdict::LowPort},
        {"192.0.2.7", "203.0.113.9", 5000, true, DataPeerVerdict::Allowed},
        {"192.0.2.7", "203.0.113.10", 5000, true, DataPeerVerdict::NotTheClient},
        {"192.0.2.7", "2001:db8:ffff::1", 5000, true, DataPeerVerdict::Allowed},
        {"192.0.2.7", "2001:db9::1", 5000, true, DataPeerVerdict::NotTheClient},
        {"192.0.2.7", "192.0.2.99", 5000, true, DataPeerVerdict::Allowed, true},
        {"192.0.2.7", "192.0.2.99", 1000, true, DataPeerVerdict::LowPort, true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(peer_allowed(allowed, address_of(c.client, 40000), address_of(c.peer, c.port), c.connecting,
                               c.authenticated),
                  c.verdict)
            << c.client << " -> " << c.peer << ":" << c.port;
    }
}

// A single bad entry fails the whole list: empty input or entry, a prefix over 32 or 128, a
// missing or negative prefix, a short address, a trailing comma or space, or a host name. Prefixes
// of /0 are valid and yield one entry each.
TEST(DataPeers, NetworkListsParsedWhole) {
    for (const char *bad : {"", ",", "10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "10.0.0.0/8,", "::/129", "host.example",
                            "10.0.0.0/-1", "10.0.0.0/8 "}) {
        std::vector<DataPeerNetwork> networks;
        EXPECT_FALSE(data_peers_parse(bad, networks)) << bad;
    }
    std::vector<DataPeerNetwork> networks;
    EXPECT_TRUE(data_peers_parse("0.0.0.0/0,::/0", networks));
    EXPECT_EQ(networks.size(), 2u);
}

// Times are YYYYMMDDHHMMSS in UTC. 29 February passes in 2024 but not in 2023. April 31, month 0,
// hour 25 and minute 60 fail, and so do 13 digits, a letter and a trailing Z. A fractional part
// after a dot is accepted and dropped, giving the same second.
TEST(ModificationTimes, ParsedOnlyWhenTheDateExists) {
    struct {
        const char *text;
        bool valid;
        time_t when;
    } const cases[] = {
        {"19700101000001", true, 1},  {"20240229120000", true, 1709208000}, {"20240229120000.123", true, 1709208000},
        {"20230229120000", false, 0}, {"20240431000000", false, 0},         {"20240001000000", false, 0},
        {"20240101250000", false, 0}, {"20240101006000", false, 0},         {"2024010100000", false, 0},
        {"2024010100000x", false, 0}, {"20240101000000Z", false, 0},        {"", false, 0},
    };
    for (const auto &c : cases) {
        time_t when = -1;
        EXPECT_EQ(listing_parse_time(c.text, when), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(when, c.when) << c.text;
        }
    }
}

// gid is uid/10, so uid 1000 shows group 100 in the expected line.
ListingEntry entry_of(int mode, int nlink, uid_t uid, tarvex_off_t size, time_t mtime, const char *name) {
    ListingEntry entry;
    entry.mode = mode;
    entry.nlink = nlink;
    entry.uid = uid;
    entry.gid = uid / 10;
    entry.size = size;
    entry.mtime = mtime;
    entry.name = name;
    return entry;
}

TEST(Listings, LinesAndFactsOfOneListing) {
    const time_t now = 1709208000;  // 2024-02-29 12:00:00 UTC
    struct {
        ListingEntry entry;
        const char *line;
        const char *facts;
    } const cases[] = {
        {entry_of(0100644, 1, 0, 1234, -1, "a b"), "-rw-r--r-- 1 0 0 1234 Feb 29 12:00 a b",
         "type=file;size=1234;perm=adfrw;unix.mode=0644; a b"},
        {entry_of(040700, 0, 0, 0, now - 3600, "sub"), "drwx------ 1 0 0 0 Feb 29 11:00 sub",
         "type=dir;size=0;modify=20240229110000;perm=cdeflmp;unix.mode=0700; sub"},
        {entry_of(0100755, 3, 1000, 5000000000, 1, "old"), "-rwxr-xr-x 3 1000 100 5000000000 Jan 01  1970 old",
         "type=file;size=5000000000;modify=19700101000001;perm=adfrw;unix.mode=0755; old"},
        // The date of the line before must not stick to this one.
        {entry_of(0100600, 1, 0, 7, -1, "new"), "-rw------- 1 0 0 7 Feb 29 12:00 new",
         "type=file;size=7;perm=adfrw;unix.mode=0600; new"},
        {entry_of(040755, 2, 0, 0, now + 200L * 24 * 3600, "."), "drwxr-xr-x 2 0 0 0 Sep 16  2024 .",
         "type=cdir;size=0;modify=20240916120000;perm=cdeflmp;unix.mode=0755; ."},
    };
    // One ListingDates is shared across all entries, so the fourth entry, which has no time and
    // follows one from 1970, shows whether an earlier date carries over.
    ListingDates dates(now);
    std::string text;
    std::string expected;
    for (const auto &c : cases) {
        // Per the cases, mtime -1 shows the current time in the line and gives no modify fact.
        // Times near now show hour and minute, while 1970 and a date 200 days ahead show the year.
        // A directory with nlink 0 is listed with 1, the name "." becomes type cdir, and unix.mode
        // carries only the permission bits in octal.
        EXPECT_EQ(listing_list_line(c.entry, now), c.line);
        EXPECT_EQ(listing_facts(c.entry, ListingFacts{}, c.entry.name), c.facts);
        listing_append_list_line(text, c.entry, dates);
        expected += std::string(c.line) + "\r\n";
    }
    EXPECT_EQ(text, expected);
    // With only the second ListingFacts flag set, just the size fact is written, and the name
    // argument, here a full path, takes the place of the entry's name.
    EXPECT_EQ(listing_facts(cases[0].entry, ListingFacts{false, true, false, false, false}, "/x/a b"),
              "size=1234; /x/a b");
}

}  // namespace
}  // namespace tarvex::server
