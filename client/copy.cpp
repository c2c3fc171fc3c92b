#include "copy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "local_file.h"
#include "remote_url.h"
#include "session.h"
#include "third_party.h"

namespace {

// Retry pauses start at 1 s, double with each attempt and stop growing at 30 s.
constexpr auto retry_first_pause = std::chrono::seconds(1);
constexpr auto retry_longest_pause = std::chrono::seconds(30);

// Everything below a local folder, folders before what they hold.
bool copy_walk_local(const std::string &local, const std::string &remote, std::vector<Job> *jobs, Failure *failure) {
    // Each folder's job comes before its contents, so the folder is created before the files that
    // go inside it.
    jobs->push_back(Job{local, remote, true});
    std::vector<std::pair<std::string, bool>> entries;
    std::string error;
    if (!local_file_list(local, &entries, &error)) return copy_fail(failure, exit_code::local_failed, error);
    for (const auto &[name, folder] : entries) {
        if (folder) {
            // A failure anywhere in the tree stops the whole walk.
            if (!copy_walk_local(copy_join(local, name), copy_join(remote, name), jobs, failure)) return false;
        } else {
            jobs->push_back(Job{copy_join(local, name), copy_join(remote, name), false});
        }
    }
    return true;
}

// The session of a run, made again after a transient failure. A fresh one
// logs in again; the transfer mode is set once the folders have been walked
// (MLSD is read in stream mode).
class Connection {
public:
    Connection(const CopyOptions &options, const RemoteUrl &url) : options_(options), url_(url) {}

    // The session, logged in (and in its transfer mode after use_mode()).
    Session *ready(Failure *failure) {
        // A new session starts with mode_set_ false, so the mode is set again on every reconnect.
        if (!session_) {
            session_ = std::make_unique<Session>(options_, url_);
            opened_ = session_->open(failure);
            mode_set_ = false;
        }
        // A session whose open failed keeps returning null until drop() discards it.
        if (!opened_) return nullptr;
        // The mode is set at most once per session, and only after use_mode().
        if (want_mode_ && !mode_set_) {
            if (!session_->set_mode(failure)) return nullptr;
            mode_set_ = true;
        }
        return session_.get();
    }
    void use_mode() {
        want_mode_ = true;
    }
    // Drops a session that failed: the next ready() connects afresh.
    void drop() {
        session_.reset();
    }
    void quit() {
        if (session_ && opened_) session_->quit();
    }

private:
    // These are references, so the options and the URL must outlive the Connection.
    const CopyOptions &options_;
    const RemoteUrl &url_;
    std::unique_ptr<Session> session_;
    bool opened_ = false;
    bool want_mode_ = false;
    bool mode_set_ = false;
};

std::chrono::seconds copy_back_off(int attempt) {
    // The shift is capped at 8 so it stays small. Attempts 0 through 4 give pauses of 1, 2, 4, 8
    // and 16 s, and attempt 5 would give 32 s, which is cut to 30.
    return std::min(retry_first_pause * (1 << std::min(attempt, 8)), retry_longest_pause);
}

// Runs STEP (WHAT, for the messages), and again on a fresh connection after a
// transient failure, up to --retries times. REPEATABLE is false for standard
// input and output, whose bytes cannot be had or taken back a second time.
bool copy_attempts(Connection *connection, const CopyOptions &options, const std::string &what, bool repeatable,
                   const std::function<bool(Session *, Failure *)> &step, Failure *failure) {
    // attempt counts retries, so with --retries 2 the step can run three times. After the first
    // failure the message says "attempt 2 of 3".
    for (int attempt = 0;; ++attempt) {
        Failure failed;
        // A failure to connect or set the mode counts as a failed attempt too, and may itself be
        // transient.
        Session *session = connection->ready(&failed);
        if (session && step(session, &failed)) return true;
        *failure = failed;
        // The loop stops on a failure that is not transient, on a stream that cannot be repeated,
        // or once the retries are used up.
        if (!failed.transient || !repeatable || attempt >= options.retries) return false;
        auto pause = copy_back_off(attempt);
        std::fprintf(stderr, "%s failed (%s); again in %lld s, attempt %d of %d\n", what.c_str(),
                     failed.message.c_str(), static_cast<long long>(pause.count()), attempt + 2, options.retries + 1);
        // The session is dropped so the next attempt connects and logs in from the start.
        connection->drop();
        std::this_thread::sleep_for(pause);
    }
}

bool copy_plan_uploads(Session *session, const CopyOptions &options, const std::string &local, std::string remote,
                       std::vector<Job> *jobs, Failure *failure) {
    jobs->clear();
    // "-" stands for standard input and is never treated as a folder.
    if (local != "-" && local_file_is_folder(local)) {
        if (!options.recursive) return copy_fail(failure, exit_code::usage, local + " is a folder: give -r to copy it");
        return copy_walk_local(local, remote, jobs, failure);
    }
    std::string type;
    // When the remote path ends in '/' or names an existing remote folder, the file is placed
    // inside it under its local base name.
    if (local != "-" && (remote.back() == '/' || (session->remote_type(remote, &type) && type == "dir"))) {
        remote = copy_join(remote, copy_basename(local));
    }
    jobs->push_back(Job{local, remote, false});
    return true;
}

bool copy_plan_downloads(Session *session, const CopyOptions &options, const std::string &remote, std::string local,
                         std::vector<Job> *jobs, Failure *failure) {
    jobs->clear();
    std::string type;
    // The result is ignored: if the type cannot be learned, type stays empty and the path is
    // treated as a file.
    session->remote_type(remote, &type);
    if (type == "dir") {
        if (!options.recursive)
            return copy_fail(failure, exit_code::usage, remote + " is a folder: give -r to copy it");
        if (local == "-") return copy_fail(failure, exit_code::usage, "a folder cannot go to standard output");
        return copy_walk_remote(session, remote, local, jobs, failure);
    }
    // A download into an existing local folder lands inside it under the remote base name.
    if (local != "-" && local_file_is_folder(local)) local = copy_join(local, copy_basename(remote));
    jobs->push_back(Job{remote, local, false});
    return true;
}

bool copy_job(Session *session, const Job &job, bool upload, Failure *failure) {
    std::string error;
    // A folder job creates the local folder for a download and the remote folder for an upload,
    // and moves no file data.
    if (!upload && job.folder && !local_file_make_folder(job.to, &error)) {
        return copy_fail(failure, exit_code::local_failed, error);
    }
    if (upload && job.folder) return session->make_folder(job.to, failure);
    if (job.folder) return true;
    return upload ? session->upload(job.from, job.to, failure) : session->download(job.from, job.to, failure);
}

bool copy_all(Connection *connection, const CopyOptions &options, const std::string &local, const std::string &remote,
              bool upload, Failure *failure) {
    std::vector<Job> jobs;
    // Each planner clears jobs first, so a retried plan does not add the same jobs twice.
    auto plan = [&](Session *session, Failure *plan_failure) {
        return upload ? copy_plan_uploads(session, options, local, remote, &jobs, plan_failure)
                      : copy_plan_downloads(session, options, remote, local, &jobs, plan_failure);
    };
    // Planning reads no stream, so it can always be retried.
    if (!copy_attempts(connection, options, "reading " + remote, true, plan, failure)) return false;
    // Only sessions handed out after this point are switched to the transfer mode, because the
    // folder walk above read MLSD in stream mode.
    connection->use_mode();
    for (const Job &job : jobs) {
        auto step = [&](Session *session, Failure *job_failure) { return copy_job(session, job, upload, job_failure); };
        const std::string what = (job.folder ? "folder " : upload ? "upload of " : "download of ") + job.from;
        // A job that reads or writes "-" runs only once, because its bytes cannot be had a second
        // time.
        if (!copy_attempts(connection, options, what, job.from != "-" && job.to != "-", step, failure)) {
            failure->message = what + ": " + failure->message;
            return false;
        }
    }
    return true;
}

int copy_run_third_party(const CopyOptions &options, const std::string &source, const std::string &destination) {
    RemoteUrl from, to;
    std::string error;
    if (!remote_url_parse(source, &from, &error) || !remote_url_parse(destination, &to, &error)) {
        std::fprintf(stderr, "tarvex-gridftp-copy: %s\n", error.c_str());
        return exit_code::usage;
    }
    return third_party_run(options, from, to);
}

}  // namespace

int copy_run(const CopyOptions &options, const std::string &source, const std::string &destination) {
    bool upload = remote_url_is_remote(destination);
    // Two remote URLs make a third-party copy, and two local paths are a usage error.
    if (upload && remote_url_is_remote(source)) return copy_run_third_party(options, source, destination);
    if (!upload && !remote_url_is_remote(source)) {
        std::fprintf(stderr, "tarvex-gridftp-copy: SOURCE or DEST must be a gsiftp:// or ftp:// URL\n");
        return exit_code::usage;
    }
    RemoteUrl url;
    std::string error;
    if (!remote_url_parse(upload ? destination : source, &url, &error)) {
        std::fprintf(stderr, "tarvex-gridftp-copy: %s\n", error.c_str());
        return exit_code::usage;
    }
    Connection connection(options, url);
    Failure failure;
    bool ok = copy_all(&connection, options, upload ? source : destination, url.path, upload, &failure);
    // QUIT is skipped after a failed login.
    if (failure.code != exit_code::login_failed) connection.quit();
    if (ok) return exit_code::ok;
    std::fprintf(stderr, "tarvex-gridftp-copy: %s\n", failure.message.c_str());
    // The exit status is the failure's code.
    return failure.code;
}
