// The transfer parameters' commands: replies, the value they leave, and what
// a transfer takes from it.
#include "transfer_parameters.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvex::server {
namespace {

// A max_upload_size of 1000 bounds ALLO below, max_data_connections of 4 caps the requested
// parallelism, and cwd /dir is where MFMT resolves relative paths.
TransferContext test_context() {
    TransferContext context;
    context.cwd = "/dir";
    context.max_upload_size = 1000;
    context.max_data_connections = 4;
    context.restart_offered = true;
    context.tls_offered = true;
    context.control_protected = true;
    context.ca_configured = true;
    return context;
}

// "VERB argument" as the session splits it.
std::optional<ParameterReply> command(const TransferParameters &current, const std::string &line,
                                      const TransferContext &context = test_context()) {
    // Splits at the first space only, so "SITE BUFSIZE 65536" arrives as verb SITE with argument
    // "BUFSIZE 65536"; with no space, the argument is empty.
    const size_t blank = line.find(' ');
    return transfer_parameters_command(current, line.substr(0, blank),
                                       blank == std::string::npos ? "" : line.substr(blank + 1), context);
}

struct Step {
    const char *line;
    int code;
    const char *text;
};

// One session's commands in order: each reply, with refusals leaving the
// value as it was for the commands after them.
TEST(TransferParameters, CommandsInASession) {
    // TYPE L 8 counts as binary and TYPE a n as A, and ALLO 12 R 5 keeps only the 12. An offset
    // too large for its type is refused. MFMT resolves a/../b c against /dir and keeps the space.
    // PROT P waits for PBSZ, which accepts 1024 but answers with 0. PROT S and PROT X are refused
    // with different codes, and once DCAU S is set, PROT C is refused.
    const Step steps[] = {
        {"TYPE A", 200, "Type set to A."},
        {"TYPE a n", 200, "Type set to A."},
        {"TYPE L 8", 200, "Type set to I."},
        {"TYPE E", 504, "Only TYPE A and I are supported."},
        {"STRU F", 200, "Structure set to F."},
        {"STRU R", 504, "Only file structure (STRU F) is supported."},
        {"MODE e", 200, "Mode set to E."},
        {"MODE B", 504, "Only stream mode (MODE S) and extended block mode (MODE E) are supported."},
        {"ALLO 1000", 200, "ALLO 1000 bytes."},
        {"ALLO 1001", 552, "ALLO 1001 exceeds the maximum upload size of 1000 bytes."},
        {"ALLO 12 R 5", 200, "ALLO 12 bytes."},
        {"ALLO x", 501, "ALLO needs a size in bytes."},
        {"ALLO -1", 501, "ALLO needs a size in bytes."},
        {"REST 7", 350, "Restarting at 7. Send STOR or RETR."},
        {"REST -1", 501, "REST needs a byte offset."},
        {"REST 9999999999999999999999", 501, "REST needs a byte offset."},
        {"MFMT 20200102030405 a/../b c", 213, "Modify=20200102030405; /dir/b c"},
        {"MFMT 20200102030405", 501, "MFMT needs a time (YYYYMMDDHHMMSS) and a path."},
        {"MFMT 2020 x", 501, "MFMT needs a time (YYYYMMDDHHMMSS) and a path."},
        {"MFMT 19700101000000 x", 501, "MFMT takes times from 19700101000001 (UTC) on."},
        {"SBUF 1073741824", 200, "SBUF 1073741824."},
        {"SBUF 1073741825", 501, "SBUF needs a buffer size in bytes, at most 1073741824."},
        {"SITE BUFSIZE 65536", 200, "SBUF 65536."},
        {"SITE bufsize", 501, "SBUF needs a buffer size in bytes, at most 1073741824."},
        {"SITE MARKERS 3601", 501, "Syntax: SITE MARKERS <seconds between performance markers, 0: none>."},
        {"SITE MARKERS 9", 200, "Performance markers every 9 seconds."},
        {"OPTS RETR Parallelism=8,1,8;", 200, "OPTS RETR Parallelism=4;"},
        {"OPTS RETR Parallelism=x;", 501,
         "Syntax: OPTS RETR Parallelism=<start>,<min>,<max>; and/or Markers=<seconds>;"},
        {"OPTS retr Markers=5;", 200, "OPTS RETR Markers=5;"},
        {"PROT P", 503, "Send PBSZ 0 first."},
        {"DCAU A", 504, "DCAU A needs TLS data connections (PROT P)."},
        {"PBSZ 1024", 200, "PBSZ=0 (TLS needs no other)"},
        {"PBSZ 0", 200, "PBSZ=0"},
        {"PROT S", 536, "Only PROT C and P are supported."},
        {"PROT X", 504, "Only PROT C and P are supported."},
        {"PROT p", 200, "Protection level set to P."},
        {"DCAU S", 504, "Only DCAU N, A and S <subject> are supported."},
        {"DCAU S /CN=peer", 200, "DCAU S."},
        {"PROT C", 503, "DCAU A and S need PROT P; send DCAU N first."},
        {"DCAU Q", 504, "Only DCAU N, A and S <subject> are supported."},
        {"SSCN", 200, "SSCN:SERVER METHOD"},
        {"SSCN maybe", 501, "Syntax: SSCN ON|OFF."},
        {"SSCN on", 200, "SSCN:CLIENT METHOD"},
        {"SSCN", 200, "SSCN:CLIENT METHOD"},
    };
    TransferParameters parameters;
    // Only a reply under 400 carries next parameters, and only then are they adopted, so each
    // refusal leaves the value unchanged for the following steps.
    for (const Step &step : steps) {
        std::optional<ParameterReply> answer = command(parameters, step.line);
        ASSERT_TRUE(answer) << step.line;
        EXPECT_EQ(answer->code, step.code) << step.line;
        EXPECT_EQ(answer->text, step.text) << step.line;
        EXPECT_EQ(answer->next.has_value(), step.code < 400) << step.line;
        if (answer->next) {
            parameters = *answer->next;
        }
    }
    // Later settings overwrite earlier ones that share a field: SITE BUFSIZE 65536 replaces SBUF
    // 1073741824, and OPTS retr Markers=5 replaces SITE MARKERS 9. Parallelism stays 4, the
    // requested 8 capped by the context, untouched by the refused Parallelism=x or by the Markers
    // option.
    EXPECT_TRUE(parameters.binary);
    EXPECT_TRUE(parameters.blocks);
    EXPECT_EQ(parameters.allocation, 12);
    EXPECT_EQ(parameters.restart, 7);
    ASSERT_TRUE(parameters.modification);
    EXPECT_EQ(parameters.modification->first, "/dir/b c");
    EXPECT_EQ(parameters.buffer_size, 65536);
    EXPECT_EQ(parameters.parallelism, 4);
    EXPECT_EQ(parameters.marker_interval, 5);
    EXPECT_TRUE(parameters.protect_data);
    EXPECT_EQ(parameters.authentication, DataAuthentication::Subject);
    EXPECT_EQ(parameters.subject, "/CN=peer");
    EXPECT_TRUE(parameters.tls_client);
}

struct ContextCase {
    const char *name;
    void (*change)(TransferContext &context);
    const char *line;
    int code;
    const char *text;
};

// What the server offers and the control connection's state decide.
TEST(TransferParameters, RefusalsTheSessionDecides) {
    TransferParameters protectable;
    // pbsz is set in advance so that PROT gets past the PBSZ check and reaches the checks that
    // depend on the context.
    protectable.pbsz = true;
    // REST 0 is accepted even when restarts are not offered. PROT P gets 536 when TLS is not
    // offered, but 503 when TLS is offered and the control connection is not yet protected, and
    // PROT C is still accepted.
    const ContextCase cases[] = {
        {"restart not offered", [](TransferContext &c) { c.restart_offered = false; }, "REST 1", 504,
         "Non-zero offsets are not supported: transfers start at byte 0."},
        {"restart at 0 always", [](TransferContext &c) { c.restart_offered = false; }, "REST 0", 350,
         "Restarting at 0. Send STOR or RETR."},
        {"no TLS", [](TransferContext &c) { c.tls_offered = false; }, "PROT P", 536, "Only PROT C is supported."},
        {"clear control", [](TransferContext &c) { c.control_protected = false; }, "PROT P", 503,
         "PROT P needs AUTH TLS first."},
        {"clear control", [](TransferContext &c) { c.control_protected = false; }, "PBSZ 0", 503,
         "PBSZ needs AUTH TLS first."},
        {"clear control", [](TransferContext &c) { c.control_protected = false; }, "PROT C", 200,
         "Protection level set to C."},
    };
    for (const ContextCase &c : cases) {
        TransferContext context = test_context();
        c.change(context);
        std::optional<ParameterReply> answer = command(protectable, c.line, context);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->code, c.code) << c.name;
        EXPECT_EQ(answer->text, c.text) << c.name;
    }
    TransferParameters protected_data = protectable;
    protected_data.protect_data = true;
    TransferContext no_ca = test_context();
    no_ca.ca_configured = false;
    // Without a CA, DCAU S is refused because there is nothing to check the subject against, while
    // DCAU A is still accepted.
    EXPECT_EQ(command(protected_data, "DCAU S /CN=x", no_ca)->text,
              "DCAU S needs a CA file (--tls-ca) to check certificates against.");
    EXPECT_EQ(command(protected_data, "DCAU A", no_ca)->code, 200);
}

TEST(TransferParameters, OtherCommandsAreNotTheirs) {
    for (const char *line :
         {"OPTS UTF8 ON", "OPTS MLST size;", "SITE STAGE 5 /b/o", "SITE HELP", "SITE", "STOR x", "NOOP"}) {
        // Commands these functions do not own, including other OPTS and SITE subcommands and a
        // bare SITE, give no value at all, not a refusal.
        EXPECT_FALSE(command(TransferParameters{}, line)) << line;
    }
}

// ALLO, REST and MFMT hold for the next transfer only.
TEST(TransferParameters, TransfersTakeWhatIsTheirs) {
    TransferParameters set;
    set.allocation = 10;
    set.restart = 4;
    set.modification = std::make_pair(std::string("/a"), time_t{1000});

    TransferParameters upload = set;
    // Taking an upload hands over the announced size, the offset and the modification time set for
    // its path, then clears everything, leaving default parameters.
    UploadParameters taken = upload.take_upload("/a");
    EXPECT_EQ(taken.announced, 10);
    EXPECT_EQ(taken.offset, 4);
    EXPECT_EQ(taken.modification_time, 1000);
    EXPECT_EQ(upload, TransferParameters{});

    TransferParameters other = set;
    // When the upload's path differs, it gets -1 for the time, and the MFMT setting is cleared all
    // the same.
    EXPECT_EQ(other.take_upload("/b").modification_time, -1);  // dated for another path
    EXPECT_EQ(other, TransferParameters{});

    // A download takes the offset; the size announced before it was for no
    // upload and must not pass to the next one. MFMT waits for its path.
    TransferParameters download = set;
    // take_download returns the restart offset and clears it and the allocation, but leaves the
    // MFMT setting in place for a later upload of /a.
    EXPECT_EQ(download.take_download(), 4);
    EXPECT_FALSE(download.allocation);
    EXPECT_EQ(download.restart, 0);
    EXPECT_EQ(download.take_upload("/a").modification_time, 1000);
}

}  // namespace
}  // namespace tarvex::server
