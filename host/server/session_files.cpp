// Commands on the storage's names: the working directory, listings, file
// facts, DELE/MKD/RMD, CKSM and the plug-in's SITE commands.
#include "session.h"

#include "command_text.h"
#include "reply_codes.h"

namespace tarvex::server {

namespace codes = reply_codes;

// The quoted path goes out with the same code MKD uses for "created", the form whose text carries
// a quoted path.
void Session::cmd_pwd(const std::string &) {
    reply(codes::kPathCreated, "\"" + command_text_quote_path(cwd_) + "\" is the current directory.");
}

void Session::cmd_cwd(const std::string &argument) {
    // cwd_ changes only once the storage reports a directory; on any other outcome
    // stat_for_command() has already replied.
    std::string path = path_of(argument);
    if (!stat_for_command(path, Need::Directory)) {
        return;
    }
    cwd_ = path;
    reply(codes::kFileActionOk, "Directory changed to " + cwd_ + ".");
}

void Session::cmd_cdup(const std::string &) {
    // CDUP is CWD "..", so path_of() alone decides what the parent is.
    cmd_cwd("..");
}
void Session::listing(const std::string &argument, ListingKind kind) {
    // Clients add ls options ("LIST -la"); the storage has no use for them.
    std::string target = argument;
    // Each leading word that starts with '-' is dropped: "-la /data" leaves "/data", while "-la"
    // alone leaves an empty target for path_of().
    while (!target.empty() && target[0] == '-') {
        size_t blank = target.find(' ');
        target = blank == std::string::npos ? "" : target.substr(blank + 1);
    }
    std::string path = path_of(target);
    // Without a prior PASV, EPSV, PORT or EPRT the command is answered here, before the storage is
    // asked.
    if (!data_ready_or_refuse()) {
        return;
    }
    // The storage is asked first, so that a path it refuses is answered with
    // its failure instead of a 150 that promises a listing.
    std::string error;
    std::unique_ptr<NetStream> stream;
    // `opened` records that the preliminary reply was sent and the connection tried; `sent` turns
    // false at the first failed write or on a missing stream, and stays false for the rest of the
    // listing.
    bool opened = false;
    bool sent = true;
    ListingDates dates(time(nullptr));
    auto open_stream = [&] {
        opened = true;
        stream = open_data("Opening ASCII mode data connection for the list of " + path + ".");
    };
    // The data connection opens at the first batch, so a failure reported before any entry arrives
    // is answered without a 150.
    auto on_batch = [&](std::vector<ListingEntry> &entries) {
        if (!opened) {
            open_stream();
        }
        std::string text;
        text.reserve(entries.size() * 80);
        for (const ListingEntry &entry : entries) {
            // "." and ".." are left out of LIST and NLST output but kept in MLSD's facts.
            bool dots = entry.name == "." || entry.name == "..";
            if (kind == ListingKind::List && !dots) {
                listing_append_list_line(text, entry, dates);
            } else if (kind == ListingKind::Names && !dots) {
                text += entry.name;
                text += "\r\n";
            } else if (kind == ListingKind::Facts) {
                listing_append_facts(text, entry, facts_, entry.name);
            }
        }
        // Once `sent` is false or the stream is null, later batches are formatted but not written.
        sent =
            sent && stream && stream->write(reinterpret_cast<const tarvex_byte_t *>(text.data()), text.size(), error);
    };
    std::optional<Failure> failure;
    // Without stat_func the listing fails as "Not Supported" before anything is opened, so the
    // client gets only that failure.
    if (!iface_->stat_func) {
        failure = Failure{{"Not Supported"}, "Not Supported", 0, 0};
    } else {
        std::string pathname = path;
        tarvex_gfs_stat_info_t info{};
        info.file_only = TARVEX_FALSE;
        info.pathname = pathname.data();
        Backend op(base_settings());
        auto list = [&] { iface_->stat_func(op.handle(), &info, session_arg_); };
        // The plug-in fetches the next batch on the runner's thread while this
        // one formats and sends the last; the operation's end waits for it.
        auto start = [&] {
            // Pacing is turned on only while the plug-in runs on the runner's thread; when posting
            // fails it is turned off and the listing runs on this thread instead.
            op.pace_stat_batches(true);
            if (!runner_.post(list)) {
                op.pace_stat_batches(false);
                list();
            }
        };
        // Passing false makes drive() watch the control connection as outside a transfer; only the
        // failure of the final answer is kept.
        failure = drive(op, start, on_batch, false).failure;
    }
    // A failure before any batch closes the channel, so the listener or target set for this
    // listing is not left for the next command, and answers with the storage's failure alone.
    if (!opened && failure) {
        close_data();
        reply_failure(*failure, ErrorContext::Listing);
        return;
    }
    if (!opened) {
        // A listing with no entries still opens the connection, sending the 150 and no data before
        // the completion reply.
        open_stream();  // an empty listing
    }
    if (!stream) {
        return;  // answered 425
    }
    // The listing's connection is dropped and the channel closed before the final reply is sent.
    stream.reset();
    close_data();
    // A failed write takes precedence over a storage failure; a storage failure after data began
    // gets its failure reply after the 150.
    if (!sent) {
        reply(codes::kTransferAborted, error + ".");
    } else if (failure) {
        reply_failure(*failure, ErrorContext::Listing);
    } else {
        reply(codes::kTransferComplete, "Transfer complete.");
    }
}

void Session::cmd_list(const std::string &argument) {
    listing(argument, ListingKind::List);
}

void Session::cmd_nlst(const std::string &argument) {
    listing(argument, ListingKind::Names);
}

void Session::cmd_mlsd(const std::string &argument) {
    listing(argument, ListingKind::Facts);
}

void Session::cmd_mlst(const std::string &argument) {
    std::string path = path_of(argument);
    std::optional<ListingEntry> entry = stat_for_command(path, Need::Any);
    if (!entry) {
        return;
    }
    // MLST sends the facts on the control connection, named by the full path rather than the
    // entry's name.
    reply_lines(codes::kFileActionOk, {"Listing " + path, listing_facts(*entry, facts_, path), "End"});
}

void Session::cmd_size(const std::string &argument) {
    std::string path = path_of(argument);
    std::optional<ListingEntry> entry = stat_for_command(path, Need::RegularFile);
    if (!entry) {
        return;
    }
    // Only a regular file has a SIZE; its size goes out as a decimal number.
    reply(codes::kFileStatus, std::to_string(entry->size));
}

void Session::cmd_mdtm(const std::string &argument) {
    std::string path = path_of(argument);
    std::optional<ListingEntry> entry = stat_for_command(path, Need::Any);
    if (!entry) {
        return;
    }
    // A negative mtime is treated as unknown and refused rather than formatted.
    if (entry->mtime < 0) {
        reply(codes::kFileUnavailable, path + ": modification time unknown.");
        return;
    }
    reply(codes::kFileStatus, listing_time(entry->mtime));
}
void Session::cmd_dele(const std::string &argument) {
    // The "%s" in the message text stands for the path in file_command()'s success reply.
    file_command(TARVEX_GFS_CMD_DELE, argument, codes::kFileActionOk, "File %s deleted.");
}

void Session::cmd_mkd(const std::string &argument) {
    file_command(TARVEX_GFS_CMD_MKD, argument, codes::kPathCreated, "\"%s\" created.");
}

void Session::cmd_rmd(const std::string &argument) {
    file_command(TARVEX_GFS_CMD_RMD, argument, codes::kFileActionOk, "Directory %s removed.");
}

void Session::cmd_cksm(const std::string &argument) {
    std::vector<std::string> words = site_commands_words(argument);
    tarvex_off_t offset = 0;
    tarvex_off_t length = -1;
    // The words are algorithm, offset, length and path; a length of "-1" is passed on as -1, and
    // any other length must parse as an offset.
    if (words.size() < 4 || !command_text_parse_offset(words[1], offset) ||
        (words[2] != "-1" && !command_text_parse_offset(words[2], length))) {
        reply(codes::kParameterSyntaxError, "Syntax: CKSM <algorithm> <offset> <length> <path>.");
        return;
    }
    if (!iface_->command_func) {
        reply(codes::kNotImplemented, "The storage does not support this command.");
        return;
    }
    // The path is the rest of the line, blanks and all.
    size_t at = 0;
    // This finds where the third word ends by searching for each word from the end of the one
    // before: for "MD5 0 -1 /a b", `at` ends just after "-1", and the path becomes "/a b" once the
    // blanks are skipped.
    for (int i = 0; i < 3; ++i) {
        at = argument.find(words[static_cast<size_t>(i)], at) + words[static_cast<size_t>(i)].size();
    }
    std::string path = path_of(argument.substr(argument.find_first_not_of(' ', at)));
    // The algorithm reaches the plug-in upper-cased, so "md5" is passed as "MD5".
    std::string algorithm = command_text_upper(words[0]);
    tarvex_gfs_command_info_t info{};
    info.command = TARVEX_GFS_CMD_CKSM;
    info.pathname = path.data();
    info.cksm_alg = algorithm.data();
    info.cksm_offset = offset;
    info.cksm_length = length;
    // CKSM passes no words; a success without text is answered "No checksum."
    BackendEvent answer = run_command(info, {});
    if (answer.failure) {
        reply_failure(*answer.failure, ErrorContext::FileCommand);
        return;
    }
    reply_success(codes::kFileStatus, answer.text, "No checksum.");
}

void Session::cmd_site(const std::string &argument) {
    std::vector<std::string> words = site_commands_words(argument);
    if (words.empty()) {
        reply(codes::kParameterSyntaxError, "SITE needs a command.");
        return;
    }
    // BUFSIZE and MARKERS, named in HELP's list, are transfer parameters and are taken by
    // set_parameter() before any plug-in command is matched.
    if (set_parameter("SITE", argument)) {
        return;
    }
    if (command_text_upper(words[0]) == "HELP") {
        std::vector<std::string> lines{"The following SITE commands are recognized:", "HELP", "BUFSIZE <bytes>",
                                       "MARKERS <seconds>"};
        for (const SiteCommand &command : site_.all()) {
            // A command with no help text is listed by name_words[1].
            lines.push_back(command.help.empty() ? command.name_words[1] : command.help);
        }
        lines.push_back("Help OK.");
        reply_lines(codes::kHelp, lines);
        return;
    }
    // Matching runs on the whole line, "SITE" included.
    std::optional<SiteCall> call = site_.match("SITE " + argument);
    if (!call) {
        reply(codes::kNotImplemented, "SITE " + command_text_upper(words[0]) + " is not implemented.");
        return;
    }
    // The bounds are checked against every matched word, the command's name words among them.
    const auto count = static_cast<int>(call->words.size());
    if (count < call->command.min_args || count > call->command.max_args) {
        reply(codes::kParameterSyntaxError, "Syntax: " + call->command.help);
        return;
    }
    if (!iface_->command_func) {
        reply(codes::kNotImplemented, "The storage does not support this command.");
        return;
    }
    std::string path;
    // Only when the command takes a path and a word follows its name words is the last word
    // resolved with path_of() and replaced, so the plug-in sees the same resolved path in the
    // words and in `pathname`.
    if (call->command.has_pathname && count > static_cast<int>(call->command.name_words.size())) {
        path = path_of(call->words.back());
        call->words.back() = path;
    }
    tarvex_gfs_command_info_t info{};
    info.command = call->command.id;
    // A command with no path hands the plug-in a null pathname.
    info.pathname = path.empty() ? nullptr : path.data();
    BackendEvent answer = run_command(info, call->words);
    if (answer.failure) {
        reply_failure(*answer.failure, ErrorContext::FileCommand);
        return;
    }
    reply_success(codes::kFileActionOk, answer.text, "SITE command successful.");
}

}  // namespace tarvex::server
