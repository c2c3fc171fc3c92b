// What a client sets for the transfers that follow: the representation and
// the mode (TYPE, MODE, STRU), extended block mode's options (OPTS RETR, SBUF,
// SITE BUFSIZE, SITE MARKERS), what the next upload or download alone takes
// (ALLO, REST, MFMT), and the protection of data connections (PBSZ, PROT,
// DCAU, SSCN). One value, changed only by whole commands: parsing a command
// never touches the session, which applies the new value and sends the reply.
#ifndef TARVEX_SERVER_TRANSFER_PARAMETERS_H
#define TARVEX_SERVER_TRANSFER_PARAMETERS_H

#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "tarvex_gridftp_server.h"

namespace tarvex::server {

// DCAU: None (N), Self (A: the logged-in user's certificate, or with a
// password login the control connection's TLS session), Subject (S).
enum class DataAuthentication { None, Self, Subject };

// What one upload takes from the parameters.
struct UploadParameters {
    std::optional<tarvex_off_t> announced;  // ALLO's size
    tarvex_off_t offset = 0;                // REST
    time_t modification_time = -1;          // MFMT's for this path; -1: none
};

struct TransferParameters {
    bool binary = true;       // TYPE I (or L 8) rather than A
    bool blocks = false;      // extended block mode (MODE E) rather than stream mode
    int parallelism = 1;      // connections of a MODE E download (OPTS RETR)
    int marker_interval = 0;  // seconds between performance markers; 0: none
    int buffer_size = 0;      // TCP buffers of data connections (SBUF); 0: the system's
    // For the next transfer only.
    std::optional<tarvex_off_t> allocation;                      // ALLO
    tarvex_off_t restart = 0;                                    // REST
    std::optional<std::pair<std::string, time_t>> modification;  // MFMT: path and time
    // Data connections' protection.
    bool pbsz = false;
    bool protect_data = false;  // PROT P
    DataAuthentication authentication = DataAuthentication::None;
    std::string subject;      // DCAU S
    bool tls_client = false;  // SSCN ON: TLS client on data connections

    bool operator==(const TransferParameters &) const = default;
    // Whether the data connections are protected as in `other`.
    bool same_protection(const TransferParameters &other) const;
    // An upload of `path` takes ALLO, REST and MFMT (when it names `path`);
    // none of them carries over to the transfer after it.
    UploadParameters take_upload(const std::string &path);
    // A download takes REST. An ALLO before it announced no upload: it goes
    // too, or the next upload would be taken for one of that size. MFMT
    // names its path and stays for that path's upload.
    tarvex_off_t take_download();
};

// What the commands depend on beyond the parameters.
struct TransferContext {
    std::string cwd;  // MFMT's path is relative to it
    tarvex_off_t max_upload_size = 0;
    int max_data_connections = 1;
    bool restart_offered = false;  // REST may name a non-zero offset
    bool tls_offered = false;
    bool control_protected = false;
    bool ca_configured = false;  // DCAU S can check a subject
};

struct ParameterReply {
    int code = 0;
    std::string text;
    std::optional<TransferParameters> next;  // the new value when the command was taken
};

// `verb` (upper case) with its argument against `current`: the reply and,
// when the command was taken, the new value. Nothing when the command is none
// of the parameters' (OPTS and SITE are theirs only for RETR and for BUFSIZE
// and MARKERS).
std::optional<ParameterReply> transfer_parameters_command(const TransferParameters &current, const std::string &verb,
                                                          const std::string &argument, const TransferContext &context);

}  // namespace tarvex::server

#endif
