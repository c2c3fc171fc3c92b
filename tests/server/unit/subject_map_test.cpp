// The subject map of certificate logins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls.h"

namespace tarvex::server {
namespace {

// Parses the map, failing the test with the parser's message if it is refused, and returns the
// users mapped to the subject.
std::vector<std::string> users_of(const std::string &map, const std::string &subject) {
    std::vector<SubjectMapping> mappings;
    std::string error;
    EXPECT_TRUE(tls_parse_subject_map(map, mappings, error)) << error;
    return tls_subject_users(mappings, subject);
}

// Quoted subjects may hold commas and spaces, with a backslash escaping a quote or a backslash.
// Users are comma-separated with spaces trimmed, CRLF and leading blanks are accepted, and two
// lines for one subject add their users in order.
TEST(SubjectMap, QuotedSubjectsMayHoldCommasSpacesAndQuotes) {
    const std::string map =
        "# site map\n"
        "\n"
        "  \"/C=DE/O=Grid, Inc./CN=Jane Q. Doe\"   jane  \r\n"
        "\"/CN=Say \\\"hi\\\" \\\\ bye\" quoted\n"
        "\"/CN=Shared\" ops, backup ,audit\n"
        "\"/CN=Shared\" extra\n";
    EXPECT_EQ(users_of(map, "/C=DE/O=Grid, Inc./CN=Jane Q. Doe"), std::vector<std::string>{"jane"});
    EXPECT_EQ(users_of(map, "/CN=Say \"hi\" \\ bye"), std::vector<std::string>{"quoted"});
    EXPECT_EQ(users_of(map, "/CN=Shared"), (std::vector<std::string>{"ops", "backup", "audit", "extra"}));
    // Subjects match whole and exactly.
    EXPECT_TRUE(users_of(map, "/C=DE/O=Grid, Inc./CN=Jane Q. Do").empty());
    EXPECT_TRUE(users_of(map, "/c=de/o=grid, inc./cn=jane q. doe").empty());
}

TEST(SubjectMap, MalformedLinesAreRefusedWithTheirNumber) {
    const char *const bad[] = {
        "/CN=Unquoted user\n",   "\"/CN=Unterminated user\n", "\"/CN=No user\"\n",
        "\"/CN=No user\"  , \n", "\"/CN=Glued\"user\n",
    };
    for (const char *line : bad) {
        std::vector<SubjectMapping> mappings;
        std::string error;
        EXPECT_FALSE(tls_parse_subject_map(std::string("# first\n") + line, mappings, error)) << line;
        EXPECT_NE(error.find("line 2"), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace tarvex::server
