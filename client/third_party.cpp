/*
 * Copies files from one server straight to another while this client only drives both control
 * connections. third_party_run opens both sessions, plans the jobs from the source path, brings
 * both servers into the same transfer mode and data-channel protection, then handles each job in
 * order. For a file, the receiver is put in passive mode, the sender is pointed at the receiver's
 * addresses, STOR and RETR go out, and third_party_drive polls both connections until each has
 * ended. Each Side records where its server is in that transfer; the final messages and the
 * decision to send QUIT are read from that record.
 */
#include "third_party.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "data_address.h"
#include "markers.h"
#include "session.h"

namespace {

// Each wait polls once for up to this long, so reading ABOR's answers takes at most three such
// waits.
constexpr int abort_wait_ms = 10000;  // for the answers to ABOR
// Preliminary replies and empty reads also count toward this limit.
constexpr int abort_max_replies = 3;  // the transfer's (426) and the ABOR's own (226), and a spare

// Where one server is in a transfer.
enum class SideState {
    idle,      // no transfer command sent, or between files
    running,   // its transfer command is sent, its final reply not yet read
    answered,  // its final reply came (in final)
    lost,      // its control connection failed or stayed silent (why in lost)
    aborted,   // it got ABOR and answered it (its first answer in final)
    // third_party_run sends no QUIT to a side left in this state.
    stuck,     // it got ABOR and left it unanswered: it can take no further command
};

// One server of the copy, and what it said of the transfer running.
struct Side {
    // ROLE is kept as a pointer, so it must outlive the Side; the callers pass string literals.
    Side(const CopyOptions &options, const RemoteUrl &url, const char *role_name)
        : session(options, url), role(role_name), host(url.host + ":" + std::to_string(url.port)) {}

    Session session;
    const char *role;  // "sender" or "receiver"
    // "host:port", used to name this server in every message about it.
    std::string host;
    // Changed only through enter.
    SideState state = SideState::idle;
    // Cleared by start, so it only ever holds a reply to the transfer currently running.
    Reply final;
    std::string lost;

    // The one place that changes the state.
    void enter(SideState next) {
        state = next;
    }
    // third_party_drive polls and reads only the sides for which this holds.
    bool waiting() const {
        return state == SideState::running;
    }
    // Only an answered side can succeed, so a side whose ABOR was answered with 2xx still counts
    // as failed.
    bool succeeded() const {
        return state == SideState::answered &&
               (final.code == reply_code::closing_data || final.code == reply_code::file_action_ok);
    }
    // Forms the half of a failure message for one side, such as "receiver h:21 said: ..." for an
    // answered side; idle and running fall through to "no answer".
    std::string said(bool verbose) const {
        const std::string who = std::string(role) + " " + host;
        switch (state) {
        case SideState::answered: return who + " said: " + server_error_describe(final, verbose);
        case SideState::lost: return who + ": " + lost;
        case SideState::aborted:
            return who + ": aborted" + (final.code ? " (" + server_error_describe(final, verbose) + ")" : "");
        case SideState::stuck: return who + ": " + (lost.empty() ? "aborted, no answer" : lost);
        case SideState::idle:
        case SideState::running: break;
        }
        return who + ": no answer";
    }
    // Must be called before the transfer command is sent, so that the previous file's reply and
    // reason do not leak into this one.
    void start() {
        final = Reply{};
        lost.clear();
        enter(SideState::running);
    }
};

// Prefixes the message with role and host; copy_fail recomputes transient from the code alone.
bool third_party_fail_side(Failure *failure, int code, const Side &side, const std::string &message) {
    return copy_fail(failure, code, side.role + std::string(" ") + side.host + ": " + message);
}

// A command whose refusal ends the copy, told with the side that refused it.
bool third_party_command(Side *side, const std::string &line, int expected_class, bool verbose, Failure *failure) {
    // A connection failure keeps the session's code and message, with the side named in front.
    Reply reply;
    if (!side->session.simple(line, &reply, failure))
        return third_party_fail_side(failure, failure->code, *side, failure->message);
    // EXPECTED_CLASS is the first digit of the reply code, e.g. 200 / 100 = 2.
    if (reply.code / 100 == expected_class) return true;
    // Names only the verb, e.g. "SSCN refused: ..." for "SSCN ON".
    return third_party_fail_side(failure, exit_code::transfer_failed, *side,
                                 line.substr(0, line.find(' ')) + " refused: " + server_error_describe(reply, verbose));
}

bool third_party_open(Side *side, Failure *failure) {
    if (side->session.open(failure)) return true;
    return third_party_fail_side(failure, failure->code, *side, failure->message);
}

// Both in extended block mode, or both in stream mode.
bool third_party_modes(Side *sender, Side *receiver, const CopyOptions &options, Failure *failure) {
    // Each side picks its own mode first; a failure on the sender leaves the receiver untouched.
    for (Side *side : {sender, receiver}) {
        if (!side->session.set_mode(failure))
            return third_party_fail_side(failure, failure->code, *side, failure->message);
    }
    if (sender->session.block_mode() == receiver->session.block_mode()) return true;
    // When the two differ, the side that chose block mode is switched back to stream with MODE S.
    Side *in_block_mode = sender->session.block_mode() ? sender : receiver;
    return third_party_command(in_block_mode, "MODE S", 2, options.verbose, failure);
}

// TLS data connections between the servers: the sender is the TLS client
// (SSCN ON), and each checks the other's certificate (DCAU).
bool third_party_protect(Side *sender, Side *receiver, const CopyOptions &options, Failure *failure) {
    // Without TLS, DCAU N is sent only to servers that list DCAU, so plain servers receive no
    // command they may not know.
    if (!options.tls.enabled) {
        for (Side *side : {sender, receiver}) {
            if (side->session.has_feature("DCAU") && !third_party_command(side, "DCAU N", 2, options.verbose, failure))
                return false;
        }
        return true;
    }
    // With TLS, both servers must list both features before any command is sent.
    for (Side *side : {sender, receiver}) {
        if (!side->session.has_feature("DCAU") || !side->session.has_feature("SSCN")) {
            return third_party_fail_side(failure, exit_code::no_third_party_tls, *side,
                                         "the server cannot protect a copy to or from another server (no DCAU "
                                         "and SSCN in its features)");
        }
    }
    // SSCN ON goes only to the sender, making it the TLS client of the data connection.
    if (!third_party_command(sender, "SSCN ON", 2, options.verbose, failure)) return false;
    for (auto [side, other] : {std::pair{sender, receiver}, std::pair{receiver, sender}}) {
        // With DCAU S, each side is given the certificate subject of the other server's control
        // connection; otherwise the option letter is sent as it is.
        std::string line =
            options.dcau == 'S' ? "DCAU S " + other->session.tls().peer_subject() : std::string("DCAU ") + options.dcau;
        if (!third_party_command(side, line, 2, options.verbose, failure)) return false;
    }
    return true;
}

// The receiver's passive addresses, on the host the client reached it at.
bool third_party_passive(Side *receiver, const CopyOptions &options, std::vector<sockaddr_storage> *addresses,
                         Failure *failure) {
    Session &session = receiver->session;
    // The address this client reached the receiver at, which also fills in the host of the passive
    // reply.
    const sockaddr_storage &peer = session.control().peer();
    // An IPv6 control connection asks with EPSV; block mode with SPAS asks for several addresses;
    // anything else uses PASV.
    const char *verb = peer.ss_family == AF_INET6                   ? "EPSV"
                       : session.block_mode() && session.has_spas() ? "SPAS"
                                                                    : "PASV";
    Reply reply;
    if (!session.simple(verb, &reply, failure))
        return third_party_fail_side(failure, failure->code, *receiver, failure->message);
    std::vector<sockaddr_storage> named;
    // Either passive reply code is accepted, whichever verb was sent.
    if ((reply.code != reply_code::passive && reply.code != reply_code::extended_passive) ||
        !data_address_parse_passive(reply.lines, peer, &named)) {
        return third_party_fail_side(failure, exit_code::transfer_failed, *receiver,
                                     std::string(verb) + " refused: " + server_error_describe(reply, options.verbose));
    }
    addresses->clear();
    for (const sockaddr_storage &address : named) addresses->push_back(data_address_on_host(address, peer));
    return true;
}

// Points the sender at the receiver's addresses: PORT (EPRT), or SPOR for several.
bool third_party_active(Side *sender, const CopyOptions &options, const std::vector<sockaddr_storage> &addresses,
                        Failure *failure) {
    Session &session = sender->session;
    // In block mode the sender is told the stream count, e.g. 4 streams gives "OPTS RETR
    // Parallelism=4,4,4;".
    if (session.block_mode()) {
        const std::string n = std::to_string(options.streams);
        if (!third_party_command(sender, "OPTS RETR Parallelism=" + n + "," + n + "," + n + ";", 2, options.verbose,
                                 failure))
            return false;
    }
    // SPOR needs several addresses and a server that lists it; otherwise only the first address is
    // used.
    if (addresses.size() > 1 && session.has_feature("SPOR")) {
        std::string line = "SPOR";
        // substr(5) drops the five characters of the verb and its space, leaving only the address
        // part.
        for (const sockaddr_storage &address : addresses) line += " " + data_address_port_command(address).substr(5);
        return third_party_command(sender, line, 2, options.verbose, failure);
    }
    return third_party_command(sender, data_address_port_command(addresses.front()), 2, options.verbose, failure);
}

// Reads what SIDE has ready; markers feed the progress line.
void third_party_read(Side *side, Progress *progress, uint64_t *bytes) {
    Control &control = side->session.control();
    // Reads until nothing more is ready, the connection fails, or a final reply arrives.
    while (side->waiting()) {
        Reply reply;
        bool got = false;
        std::string error;
        if (!control.poll_reply(&reply, &got, &error)) {
            side->lost = error.empty() ? "the control connection closed" : error;
            side->enter(SideState::lost);
            return;
        }
        if (!got) return;
        // Any code of 200 or above, failures included, ends the transfer; succeeded decides
        // whether it went well.
        if (reply.code >= 200) {
            side->final = reply;
            side->enter(SideState::answered);
            return;
        }
        uint64_t moved = 0;
        // BYTES is shared by both sides and only grows, so markers from either server never move
        // progress backwards.
        if (markers_parse_bytes(reply, &moved) && moved > *bytes) {
            *bytes = moved;
            progress->update(moved);
        }
    }
}

// ABOR to a side whose peer failed: the transfer's own answer (426) and the
// ABOR's, as far as they come soon.
void third_party_abort(Side *side) {
    Control &control = side->session.control();
    std::string error;
    // Entered first, so that a failed send or an unanswered wait leaves the side stuck.
    side->enter(SideState::stuck);
    if (!control.send("ABOR", &error)) return;
    for (int count = 0; count < abort_max_replies; ++count) {
        pollfd entry{control.fd(), POLLIN, 0};
        // Replies already buffered are read without polling; a poll timeout or error ends the
        // wait.
        if (!control.buffered() && ::poll(&entry, 1, abort_wait_ms) <= 0) return;
        Reply reply;
        bool got = false;
        if (!control.poll_reply(&reply, &got, &error)) return;
        if (!got || reply.code < 200) continue;
        // The first final reply, normally the transfer's own, is kept; the ABOR's answer does not
        // overwrite it.
        if (side->final.code == 0) side->final = reply;
        // Only a 2xx answer marks the side aborted; a 4xx or 5xx answer keeps the loop reading.
        if (reply.code < 300) {
            side->enter(SideState::aborted);
            return;
        }
    }
}

// Both sides' replies until both have ended the transfer; one that fails has
// the other aborted.
void third_party_drive(Side *sender, Side *receiver, const CopyOptions &options, Progress *progress) {
    uint64_t bytes = 0;
    Side *sides[2] = {sender, receiver};
    while (sender->waiting() || receiver->waiting()) {
        pollfd entries[2];
        bool buffered = false;
        for (int i = 0; i < 2; ++i) {
            // An fd of -1 makes poll ignore the entry for a side that has already ended.
            entries[i] = pollfd{sides[i]->waiting() ? sides[i]->session.control().fd() : -1, POLLIN, 0};
            buffered = buffered || (sides[i]->waiting() && sides[i]->session.control().buffered());
        }
        // Buffered replies are invisible to poll, so the wait drops to zero; a real timeout marks
        // every waiting side stuck.
        if (::poll(entries, 2, buffered ? 0 : options.timeout * 1000) == 0 && !buffered) {
            for (Side *side : sides) {
                if (!side->waiting()) continue;
                side->lost = "no answer for " + std::to_string(options.timeout) + " seconds";
                side->enter(SideState::stuck);
            }
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (entries[i].revents || sides[i]->session.control().buffered())
                third_party_read(sides[i], progress, &bytes);
        }
        // A side that ended without success gets the other one aborted, e.g. a 5xx from the
        // receiver while the sender is still running sends ABOR to the sender.
        for (int i = 0; i < 2; ++i) {
            Side *other = sides[1 - i];
            if (!sides[i]->waiting() && !sides[i]->succeeded() && other->waiting()) third_party_abort(other);
        }
    }
}

// The receiver's copy after the sender failed: a server that took the end of
// the stream for the end of the file may have stored a part.
void third_party_remove_part(Side *receiver, const std::string &path) {
    Reply reply;
    Failure ignored;
    // Only a receiver that reported success can hold a file to remove; the DELE result is
    // discarded so the original failure message stays.
    if (receiver->succeeded()) receiver->session.simple("DELE " + path, &reply, &ignored);
}

bool third_party_verify(Side *sender, Side *receiver, const Job &job, const CopyOptions &options, Failure *failure) {
    std::string theirs, ours;
    // Each side computes its own checksum, and the two results are compared as strings.
    if (!sender->session.checksum(job.from, &theirs, failure))
        return third_party_fail_side(failure, failure->code, *sender, failure->message);
    if (!receiver->session.checksum(job.to, &ours, failure))
        return third_party_fail_side(failure, failure->code, *receiver, failure->message);
    if (theirs != ours) {
        return copy_fail(failure, exit_code::verify_failed,
                         "checksum mismatch: " + job.from + " on " + sender->host + " is " + theirs + ", " + job.to +
                             " on " + receiver->host + " is " + ours);
    }
    // The confirmation is printed only when verbose or on a terminal.
    if (options.verbose || options.terminal)
        std::fprintf(stderr, "%s: MD5 %s verified on both servers\n", job.to.c_str(), ours.c_str());
    return true;
}

bool third_party_file(Side *sender, Side *receiver, const Job &job, const CopyOptions &options, Failure *failure) {
    Reply reply;
    // Staging is requested only when a stage timeout is given (0 or more).
    if (options.stage_timeout >= 0 && !sender->session.stage(job.from, failure)) return false;
    if (!sender->session.simple("SIZE " + job.from, &reply, failure)) return false;
    // A missing source fails here, before the receiver waits for a transfer.
    if (reply.code == reply_code::no_such_file) {
        return third_party_fail_side(failure, exit_code::transfer_failed, *sender,
                                     job.from + ": " + server_error_describe(reply, options.verbose));
    }
    // The size is -1 when SIZE gives no file-status reply, e.g. "213 1048576" yields 1048576.
    const int64_t size =
        reply.code == reply_code::file_status ? std::strtoll(copy_reply_value(reply).c_str(), nullptr, 10) : -1;
    if (!sender->session.simple("MDTM " + job.from, &reply, failure)) return false;
    // The mtime is -1 when MDTM gives no file-status reply or its value cannot be parsed.
    const int64_t mtime = reply.code == reply_code::file_status ? copy_parse_ftp_time(copy_reply_value(reply)) : -1;
    std::vector<sockaddr_storage> addresses;
    // The receiver must be made passive first, because the sender needs its addresses.
    if (!third_party_passive(receiver, options, &addresses, failure)) return false;
    if (!third_party_active(sender, options, addresses, failure)) return false;
    // ALLO goes only with a known size, and a refusal ends the copy.
    if (size >= 0 && !third_party_command(receiver, "ALLO " + std::to_string(size), 2, options.verbose, failure))
        return false;
    // The MFMT reply is not checked; only a broken connection stops the copy here.
    if (mtime >= 0 && !receiver->session.simple("MFMT " + copy_ftp_time(mtime) + " " + job.to, &reply, failure))
        return false;
    // Both sides are marked running before either command goes out, so drive waits for both.
    sender->start();
    receiver->start();
    std::string error;
    // The receiver first: it waits for the sender's connection.
    if (!receiver->session.control().send("STOR " + job.to, &error))
        return third_party_fail_side(failure, exit_code::transfer_failed, *receiver, error);
    // A failed RETR send does not return at once: the sender becomes lost, and drive then aborts
    // the receiver.
    if (!sender->session.control().send("RETR " + job.from, &error)) {
        sender->lost = error;
        sender->enter(SideState::lost);
    }
    Progress progress(job.to, size, options.terminal, options.verbose);
    third_party_drive(sender, receiver, options, &progress);
    if (!sender->succeeded()) third_party_remove_part(receiver, job.to);
    if (!sender->succeeded() || !receiver->succeeded()) {
        copy_fail(failure, exit_code::transfer_failed,
                  "copy of " + job.from + " to " + job.to + " failed: " + sender->said(options.verbose) + "; " +
                      receiver->said(options.verbose));
        return false;
    }
    // Completes the progress line at the known size, or at 0 when the size is unknown.
    progress.update(size >= 0 ? static_cast<uint64_t>(size) : 0);
    progress.finish();
    return !options.verify || third_party_verify(sender, receiver, job, options, failure);
}

bool third_party_plan(Side *sender, Side *receiver, const CopyOptions &options, const std::string &from, std::string to,
                      std::vector<Job> *jobs, Failure *failure) {
    std::string type;
    // The return value is ignored: if the lookup fails, type keeps whatever it held, and a folder
    // is assumed only on "dir".
    sender->session.remote_type(from, &type);
    if (type == "dir") {
        // Reported with the usage code, which copy_fail marks not transient.
        if (!options.recursive) return copy_fail(failure, exit_code::usage, from + " is a folder: give -r to copy it");
        return copy_walk_remote(&sender->session, from, to, jobs, failure);
    }
    // A target ending in '/' or naming a folder on the receiver gets the source's name, e.g.
    // "/a/b.txt" to "/in/" becomes "/in/b.txt".
    if (to.back() == '/' || (receiver->session.remote_type(to, &type) && type == "dir")) {
        to = copy_join(to, copy_basename(from));
    }
    jobs->push_back(Job{from, to, false});
    return true;
}

bool third_party_all(Side *sender, Side *receiver, const CopyOptions &options, Failure *failure) {
    // The receiver is opened only after the sender's login succeeds.
    if (!third_party_open(sender, failure) || !third_party_open(receiver, failure)) return false;
    std::vector<Job> jobs;
    // Planning runs before any mode or protection command is sent, so listing a source folder uses
    // the sender's session as it was opened.
    if (!third_party_plan(sender, receiver, options, sender->session.url().path, receiver->session.url().path, &jobs,
                          failure))
        return false;
    if (!third_party_modes(sender, receiver, options, failure)) return false;
    if (!third_party_protect(sender, receiver, options, failure)) return false;
    // Jobs run in their planned order, so folders are made before what they hold; the first
    // failure stops the run.
    for (const Job &job : jobs) {
        bool ok = job.folder ? receiver->session.make_folder(job.to, failure)
                             : third_party_file(sender, receiver, job, options, failure);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int third_party_run(const CopyOptions &options, const RemoteUrl &source, const RemoteUrl &destination) {
    Side sender(options, source, "sender");
    Side receiver(options, destination, "receiver");
    Failure failure;
    bool ok = third_party_all(&sender, &receiver, options, &failure);
    // After a login failure no QUIT is sent to either side; otherwise every side that is not stuck
    // gets one.
    if (failure.code != exit_code::login_failed) {
        for (Side *side : {&sender, &receiver}) {
            if (side->state != SideState::stuck) side->session.quit();
        }
    }
    if (ok) return exit_code::ok;
    // The failure goes to stderr, and its code becomes the exit status.
    std::fprintf(stderr, "tarvex-gridftp-copy: %s\n", failure.message.c_str());
    return failure.code;
}
