/*
 * Turns plug-in stat records into the text of directory listings. listing_copy copies a record
 * into a ListingEntry, which listing_append_list_line renders as an ls -l style LIST line and
 * listing_append_facts as an MLSD/MLST fact line. One ListingDates is carried across the lines of
 * a listing, so that equal modification times are formatted once. All times are UTC; listing_time
 * writes them and listing_parse_time reads them as YYYYMMDDHHMMSS.
 */
#include "listing.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <sstream>

namespace tarvex::server {

bool ListingEntry::is_directory() const {
    return S_ISDIR(static_cast<mode_t>(mode));
}

// Anything that is not a directory, such as a link or a device, counts as a file.
bool ListingEntry::is_file() const {
    return !is_directory();
}

ListingEntry listing_copy(const tarvex_gfs_stat_t &stat) {
    ListingEntry entry;
    entry.mode = stat.mode;
    entry.nlink = stat.nlink;
    // A null name becomes an empty string; the text is copied, so the entry outlives the record.
    entry.name = stat.name ? stat.name : "";
    entry.uid = stat.uid;
    entry.gid = stat.gid;
    entry.size = stat.size;
    entry.mtime = stat.mtime;
    return entry;
}

namespace {

template <typename Number>
void append_number(std::string &out, Number value) {
    // 24 bytes hold any 64-bit integer in decimal, at most 20 characters with its sign.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

// "YYYYMMDDHHMMSS" in UTC, into `text` (at least 15 bytes); its length.
size_t format_time(time_t when, char *text, size_t size) {
    struct tm parts {};
    gmtime_r(&when, &parts);
    // strftime returns 0 when the text does not fit.
    return strftime(text, size, "%Y%m%d%H%M%S", &parts);
}

}  // namespace

std::string_view ListingDates::date(time_t when) {
    // The date is reformatted only when the time differs from the last one. length_ 0 means
    // nothing is cached yet, so a first time of -1 is not mistaken for last_.
    if (length_ == 0 || when != last_) {
        struct tm parts {};
        gmtime_r(&when, &parts);
        // 182 days: a file from 200 days before or after `now` shows its year, while one from last
        // week shows the hour and minute.
        const long half_year = 182L * 24 * 3600;
        const bool far = now_ - when > half_year || when - now_ > half_year;
        length_ = strftime(text_, sizeof(text_), far ? "%b %d  %Y" : "%b %d %H:%M", &parts);
        last_ = when;
    }
    return {text_, length_};
}

void listing_append_list_line(std::string &out, const ListingEntry &entry, ListingDates &dates) {
    char permissions[11] = "----------";
    permissions[0] = entry.is_directory() ? 'd' : '-';
    const char letters[] = "rwxrwxrwx";
    for (int bit = 0; bit < 9; ++bit) {
        // 0400 >> bit runs from owner read (0400) down to other execute (01); mode 0755 gives
        // rwxr-xr-x.
        if (entry.mode & (0400 >> bit)) {
            permissions[bit + 1] = letters[bit];
        }
    }
    out.append(permissions, 10);
    out += ' ';
    // A link count of 0 or less prints as 1.
    append_number(out, entry.nlink > 0 ? entry.nlink : 1);
    out += ' ';
    append_number(out, entry.uid);
    out += ' ';
    append_number(out, entry.gid);
    out += ' ';
    append_number(out, entry.size);
    out += ' ';
    // An unknown time shows as the time of the listing: a client that copies
    // the date then dates its copy "now", and a mirror fetches the file again
    // rather than taking a stale copy for newer.
    out += dates.date(entry.mtime < 0 ? dates.now() : entry.mtime);
    out += ' ';
    out += entry.name;
    out += "\r\n";
}

std::string listing_list_line(const ListingEntry &entry, time_t now) {
    std::string line;
    ListingDates dates(now);
    listing_append_list_line(line, entry, dates);
    // Cuts off the CRLF that the append form adds.
    line.resize(line.size() - 2);
    return line;
}

std::string listing_time(time_t when) {
    char text[32];
    return std::string(text, format_time(when, text, sizeof(text)));
}

bool listing_parse_time(const std::string &text, time_t &when) {
    if (text.size() < 14) {
        return false;
    }
    for (size_t i = 0; i < 14; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    // Only the first 14 characters are read; anything after them must start with '.', as in
    // "20250101120000.123".
    if (text.size() > 14 && text[14] != '.') {
        return false;
    }
    struct tm parts {};
    auto field = [&](size_t at, size_t length) { return std::stoi(text.substr(at, length)); };
    parts.tm_year = field(0, 4) - 1900;
    parts.tm_mon = field(4, 2) - 1;
    parts.tm_mday = field(6, 2);
    parts.tm_hour = field(8, 2);
    parts.tm_min = field(10, 2);
    parts.tm_sec = field(12, 2);
    const struct tm given = parts;
    when = timegm(&parts);
    // timegm() carries day 31 of a 30-day month, month 0 and the like into
    // another date; a time that does not come back unchanged was not a date.
    struct tm back {};
    // For example, 20250231000000 comes back from timegm as March 3, fails the compare, and is
    // refused.
    return when != -1 && gmtime_r(&when, &back) && back.tm_year == given.tm_year && back.tm_mon == given.tm_mon &&
           back.tm_mday == given.tm_mday && back.tm_hour == given.tm_hour && back.tm_min == given.tm_min &&
           back.tm_sec == given.tm_sec;
}

void listing_append_facts(std::string &out, const ListingEntry &entry, const ListingFacts &facts,
                          const std::string &name) {
    if (facts.type) {
        const char *type = entry.is_directory() ? "dir" : "file";
        // "." and ".." are typed by name alone, whatever their mode.
        if (entry.name == ".") {
            type = "cdir";
        } else if (entry.name == "..") {
            type = "pdir";
        }
        out += "type=";
        out += type;
        out += ';';
    }
    if (facts.size) {
        out += "size=";
        append_number(out, entry.size);
        out += ';';
    }
    // An unknown time (-1) leaves out the modify fact.
    if (facts.modify && entry.mtime >= 0) {
        char text[32];
        out += "modify=";
        out.append(text, format_time(entry.mtime, text, sizeof(text)));
        out += ';';
    }
    if (facts.perm) {
        // The permission letters are fixed by kind and are not derived from mode.
        out += entry.is_directory() ? "perm=cdeflmp;" : "perm=adfrw;";
    }
    if (facts.unix_mode) {
        char mode[16];
        // Only the permission and special bits, as four octal digits: mode 0100644 gives "0644;".
        const int length = snprintf(mode, sizeof(mode), "%04o;", entry.mode & 07777);
        out += "unix.mode=";
        out.append(mode, static_cast<size_t>(length));
    }
    out += ' ';
    out += name;
    out += "\r\n";
}

std::string listing_facts(const ListingEntry &entry, const ListingFacts &facts, const std::string &name) {
    std::string line;
    listing_append_facts(line, entry, facts, name);
    line.resize(line.size() - 2);
    return line;
}

std::string listing_facts_feature(const ListingFacts &facts) {
    // With only type and size chosen, this gives "type*;size*;modify;perm;unix.mode;".
    auto fact = [](const char *name, bool on) { return std::string(name) + (on ? "*;" : ";"); };
    return fact("type", facts.type) + fact("size", facts.size) + fact("modify", facts.modify) +
           fact("perm", facts.perm) + fact("unix.mode", facts.unix_mode);
}

ListingFacts listing_parse_facts(const std::string &text) {
    // Every fact starts off, so facts the text does not name are dropped. Names match without
    // regard to case and unknown ones are ignored: "Type;SIZE;foo;" selects type and size.
    ListingFacts facts{false, false, false, false, false};
    std::stringstream in(text);
    std::string name;
    while (std::getline(in, name, ';')) {
        for (char &c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        facts.type = facts.type || name == "type";
        facts.size = facts.size || name == "size";
        facts.modify = facts.modify || name == "modify";
        facts.perm = facts.perm || name == "perm";
        facts.unix_mode = facts.unix_mode || name == "unix.mode";
    }
    return facts;
}

}  // namespace tarvex::server
