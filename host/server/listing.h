// Stat records as clients see them: LIST lines, MLSD/MLST facts, NLST names.
#ifndef TARVEX_SERVER_LISTING_H
#define TARVEX_SERVER_LISTING_H

#include <ctime>
#include <string>
#include <string_view>

#include "tarvex_gridftp_server.h"

namespace tarvex::server {

// A copy of a plug-in's tarvex_gfs_stat_t; the record's strings are not kept.
struct ListingEntry {
    int mode = 0;
    int nlink = 0;
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    tarvex_off_t size = 0;
    time_t mtime = -1;  // -1: unknown

    bool is_directory() const;
    bool is_file() const;
};

ListingEntry listing_copy(const tarvex_gfs_stat_t &stat);

// The MLST facts a client may choose with OPTS MLST.
struct ListingFacts {
    bool type = true;
    bool size = true;
    bool modify = true;
    bool perm = true;
    bool unix_mode = true;
};

// The dates of one listing's lines: the time of the listing and the last date
// formatted, which most entries of a folder share (all those of unknown time).
class ListingDates {
public:
    explicit ListingDates(time_t now) : now_(now) {}
    time_t now() const {
        return now_;
    }
    // "Jan 01 12:00", or "Jan 01  2020" more than half a year from now.
    std::string_view date(time_t when);

private:
    time_t now_;
    time_t last_ = -1;
    char text_[32] = {};
    size_t length_ = 0;
};

// "drwx------ 2 0 0 1024 Jan 01 12:00 name", as ls -l prints it; times older
// than half a year relative to `now` show the year, and an unknown time shows
// as `now`.
std::string listing_list_line(const ListingEntry &entry, time_t now);
// The same line and its CRLF, added to `out`.
void listing_append_list_line(std::string &out, const ListingEntry &entry, ListingDates &dates);
// "type=file;size=3;modify=20250101120000;perm=r; name" (the name as given).
// "." and ".." become the cdir and pdir types.
std::string listing_facts(const ListingEntry &entry, const ListingFacts &facts, const std::string &name);
// The same facts and their CRLF, added to `out`.
void listing_append_facts(std::string &out, const ListingEntry &entry, const ListingFacts &facts,
                          const std::string &name);
// The feature line of FEAT and the reply of OPTS MLST: selected facts carry a "*".
std::string listing_facts_feature(const ListingFacts &facts);
// Applies "OPTS MLST type;size;" and returns the facts now chosen.
ListingFacts listing_parse_facts(const std::string &text);
// "YYYYMMDDHHMMSS" in UTC.
std::string listing_time(time_t when);
// Reads "YYYYMMDDHHMMSS" (a fraction is allowed and ignored); false when malformed.
bool listing_parse_time(const std::string &text, time_t &when);

}  // namespace tarvex::server

#endif
