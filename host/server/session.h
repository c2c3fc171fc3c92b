// One client's control connection, from the greeting to QUIT, in the process
// that the listener forked for it. Commands run one at a time on this thread;
// each plug-in operation is driven through a Backend until its final answer.
#ifndef TARVEX_SERVER_SESSION_H
#define TARVEX_SERVER_SESSION_H

#include <sys/socket.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "command_watch.h"
#include "config.h"
#include "control_connection.h"
#include "data_channel.h"
#include "error_reply.h"
#include "line_reader.h"
#include "listing.h"
#include "reply_writer.h"
#include "server_log.h"
#include "site_commands.h"
#include "tls.h"
#include "transfer_parameters.h"
#include "tarvex_gridftp_server.h"

namespace tarvex::server {

class Session {
public:
    // Everything is borrowed and must outlive the session; `plugin_policy` is
    // the plug-in's optional policy (null: none).
    Session(const Config &config, const tarvex_gfs_storage_iface_t *iface, const ServerLog &log, int control_fd,
            const sockaddr_storage &local, const sockaddr_storage &peer,
            const tarvex_dsi_policy_t *plugin_policy = nullptr);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Serves the client until QUIT, its disconnection or the idle time-out.
    void run();

private:
    using Handler = void (Session::*)(const std::string &argument);
    struct CommandEntry {
        const char *name;
        Handler handler;  // null: a transfer parameter, set by set_parameter()
        bool needs_login;
        bool needs_argument;
    };
    using Batch = std::function<void(std::vector<ListingEntry> &)>;

    static const std::vector<CommandEntry> &command_table();
    void dispatch(const std::string &line);
    bool reply(int code, const std::string &text);
    void reply_lines(int code, const std::vector<std::string> &lines);
    void reply_failure(const Failure &failure, ErrorContext context);
    // A failed session start: 530, or 421 and the end of the connection when
    // the plug-in calls the failure transient.
    void refuse_session_start(const Failure &failure);
    void logged_in();
    void reply_success(int code, const std::optional<std::string> &text, const std::string &fallback);

    BackendSettings base_settings();
    // Whether REST may name a non-zero offset: the setting allows it and the
    // plug-in does not refuse offsets in both directions.
    bool restart_offered() const;
    // Starts an operation with `start` and serves its events until the final
    // answer, which it returns once every read and write has been called back.
    BackendEvent drive(Backend &op, const std::function<void()> &start, const Batch &on_batch, bool transfer);
    // Reads what the client sent during an operation: ABOR and a closed
    // connection end it (true), STAT is answered during a transfer, the rest
    // waits (so replies keep the commands' order). Beyond kMaxDeferredLines a
    // transfer's client is told once and disconnected; outside a transfer the
    // further lines stay unread.
    bool check_control(bool transfer = true);
    // Ends the session process while the plug-in still runs an operation that
    // its client aborted or left: answers an ABOR first.
    [[noreturn]] void abandon();
    // During a MODE E transfer: restart markers for the ranges the plug-in
    // reported stored, and a performance marker once per marker interval.
    void send_markers(Backend &op, std::chrono::steady_clock::time_point &next_performance);
    std::optional<Failure> stat(const std::string &path, bool file_only, const Batch &on_batch);
    std::optional<Failure> stat_one(const std::string &path, ListingEntry &entry);
    enum class Need { Any, RegularFile, Directory };
    // The entry of `path`; when the storage fails it, or it is not what the
    // command needs, the command is answered here and nothing is returned.
    std::optional<ListingEntry> stat_for_command(const std::string &path, Need need);
    // Whether PASV, EPSV, PORT or EPRT came first; if not, answered with 425.
    bool data_ready_or_refuse();
    BackendEvent run_command(tarvex_gfs_command_info_t &info, std::vector<std::string> words);
    void file_command(int command, const std::string &argument, int code, const std::string &done);
    // Sends the 150 `preliminary` and opens the data connection; when that
    // fails, answers 425 and returns -1. `direct`: see DataChannel::open.
    // Sends the preliminary reply and opens the transfer's data connection
    // (the caller owns it); null once 425 is answered.
    std::unique_ptr<NetStream> open_data(const std::string &preliminary);
    // Closes the transfer's connection (with its close_notify over TLS) and
    // every other the channel holds.
    void close_data();
    enum class ListingKind { List, Names, Facts };
    void listing(const std::string &argument, ListingKind kind);
    // After a transfer: the reply and the xferlog line.
    // `data_refusal`: why the data connections' content was refused, if it was.
    void finish_transfer(const BackendEvent &answer, const Backend &op, const std::string &path, bool incoming,
                         std::chrono::steady_clock::time_point started, const std::string &data_refusal = "");
    // STOR in extended block mode, from every connection the client opens.
    // What the storage is handed for one upload.
    struct Upload {
        const std::string &path;
        DataStream *stream;  // where its bytes come from; borrowed
        tarvex_off_t alloc_size;
        tarvex_off_t offset;
        time_t modification_time;
        tarvex_range_list_t *ranges;  // borrowed
    };
    // Hands `upload` to the storage, serves the operation to its final answer
    // (`transfer`: watching the control connection as a transfer does) and
    // passes that answer to `finish` while the operation still exists.
    // A spooled upload that passed the size or free-space bound: 552, nothing stored.
    void refuse_spooled_upload(const std::string &path, const class Spool &spool,
                               std::chrono::steady_clock::time_point started, const std::string &error);
    void hand_upload(const Upload &upload, bool transfer,
                     const std::function<void(const BackendEvent &, const Backend &)> &finish);
    void store_blocks(const std::string &path, std::optional<tarvex_off_t> announced, tarvex_off_t offset,
                      time_t modification_time, tarvex_range_list_t *ranges,
                      std::chrono::steady_clock::time_point started);
    void reply_after_abort(const std::string &path, bool incoming, tarvex_off_t bytes,
                           std::chrono::steady_clock::time_point started, int code, const std::string &text);
    void xferlog(const std::string &path, bool incoming, tarvex_off_t bytes,
                 std::chrono::steady_clock::time_point started, bool complete);
    std::string path_of(const std::string &argument) const;

    // After a password or a certificate: the plug-in's session, then 230.
    void start_session();
    // The control connection's switch to TLS after AUTH TLS's 234.
    void start_control_tls();
    void map_certificate(const TlsPeer &peer);
    void cmd_auth(const std::string &argument);
    void cmd_ccc(const std::string &argument);
    void cmd_user(const std::string &argument);
    void cmd_pass(const std::string &argument);
    void cmd_quit(const std::string &argument);
    void cmd_syst(const std::string &argument);
    void cmd_feat(const std::string &argument);
    void cmd_opts(const std::string &argument);
    void cmd_pwd(const std::string &argument);
    void cmd_cwd(const std::string &argument);
    void cmd_cdup(const std::string &argument);
    TransferContext transfer_context() const;
    // A command of the transfer parameters (transfer_parameters.h): the new
    // value taken and the command answered; false when `verb` with its
    // argument is none of theirs.
    bool set_parameter(const std::string &verb, const std::string &argument);
    // The one place the parameters change; the data channel follows them.
    void change_parameters(TransferParameters next);
    // After EPSV ALL, PASV, PORT and EPRT are answered 503 here.
    bool refused_after_epsv_all();
    // PASV's listener: "h1,h2,h3,h4,p1,p2", or empty once answered with the failure.
    std::string listen_ipv4();
    void cmd_pasv(const std::string &argument);
    void cmd_spas(const std::string &argument);
    void cmd_spor(const std::string &argument);
    void cmd_epsv(const std::string &argument);
    void cmd_port(const std::string &argument);
    void cmd_eprt(const std::string &argument);
    void cmd_list(const std::string &argument);
    void cmd_nlst(const std::string &argument);
    void cmd_mlsd(const std::string &argument);
    void cmd_mlst(const std::string &argument);
    void cmd_size(const std::string &argument);
    void cmd_mdtm(const std::string &argument);
    void cmd_stor(const std::string &argument);
    void cmd_retr(const std::string &argument);
    void cmd_dele(const std::string &argument);
    void cmd_mkd(const std::string &argument);
    void cmd_rmd(const std::string &argument);
    void cmd_cksm(const std::string &argument);
    void cmd_site(const std::string &argument);
    void cmd_mfmt(const std::string &argument);
    // Hands the data channel the protection that PROT, DCAU and SSCN set.
    void apply_data_protection();
    // Waits for the next command until `deadline`, taking a passive TLS data
    // connection that comes first (see DataChannel::early_watch_fd).
    void take_early_data_connection(std::chrono::steady_clock::time_point deadline);
    void cmd_noop(const std::string &argument);
    void cmd_help(const std::string &argument);
    void cmd_stat(const std::string &argument);
    void cmd_abor(const std::string &argument);

    const Config &config_;
    const tarvex_gfs_storage_iface_t *iface_;
    const tarvex_dsi_policy_t *plugin_policy_;
    const ServerLog &log_;
    int control_fd_;
    sockaddr_storage local_;
    sockaddr_storage peer_;
    ControlConnection control_;  // before the reader and the writer, which use it
    LineReader reader_;
    ReplyWriter writer_;
    DataChannel data_;
    // The stream-mode transfer's connection, owned from open_data() until
    // close_data(); its plug-in's callback threads use it meanwhile.
    std::unique_ptr<NetStream> data_connection_;
    CallbackRunner runner_;  // the read and write callbacks of every operation
    SiteCommands site_;
    ListingFacts facts_;

    std::string user_;
    std::optional<std::string> policy_;  // the storage policy's text, read at login
    bool logged_in_ = false;
    int failed_logins_ = 0;
    bool session_started_ = false;
    void *session_arg_ = nullptr;
    std::string cwd_ = "/";
    bool epsv_all_ = false;
    TransferParameters parameters_;  // changed in change_parameters() and by the transfers that take them

    bool quit_ = false;
    bool abort_requested_ = false;
    bool control_closed_ = false;
    std::deque<std::string> deferred_;

    // Encrypted sessions: the context is made at the first AUTH TLS (control_
    // then holds the control connection's TLS).
    std::unique_ptr<TlsServer> tls_;
    std::vector<std::string> certificate_users_;  // whom the client's certificate may log in as
    bool certificate_login_ = false;

    // Watches the control connection during plug-in calls; declared last, so
    // that its thread ends before anything it may touch goes.
    CommandWatch watch_;
};

}  // namespace tarvex::server

#endif
