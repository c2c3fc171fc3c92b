// The durable side of an appliance: object bytes as files under the data
// folder, buckets, objects and jobs in a SQLite database beside them.
//
// A file is written and flushed before the transaction that makes its object
// visible commits, so a crash leaves either no object or all of it. Files that
// no committed row names (an upload cut off by a crash) are removed at start.
#ifndef GRANARY_DURABLE_H
#define GRANARY_DURABLE_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model.h"

struct sqlite3;
struct sqlite3_stmt;

namespace granary {

// The row a job is stored as.
std::string job_row(const Job &job);

class Disk {
public:
    // Creates the folder when needed; null with `why` set when it cannot be used.
    static std::unique_ptr<Disk> open(const std::string &folder, std::string &why);
    ~Disk();
    Disk(const Disk &) = delete;
    Disk &operator=(const Disk &) = delete;

    // A writer for a new file; `new_name` gives random ids.
    std::unique_ptr<PayloadWriter> writer(const std::function<std::string()> &new_name);
    // Reads the stored state into `state` and removes files nothing refers to.
    bool load(Appliance::State &state, std::string &why);
    // Writes the state's dirty buckets, objects and jobs in one transaction. With
    // `sync` false the transaction is not flushed to the disk before this returns:
    // it survives a crash of the process but not of the machine, until the next
    // flushed transaction flushes it too (the log is written in order).
    bool save(const Appliance::State &state, std::string &why, bool sync = true);
    // The id stored for the user `name`; `fresh` is stored when there is none.
    std::string user_id(const std::string &name, const std::string &fresh);

private:
    Disk(std::string folder, sqlite3 *db);
    // The statement of `sql` (a string literal), prepared once; null when it cannot be.
    // Literals are told apart by their address: no string is built for each look-up.
    sqlite3_stmt *kept(const char *sql);
    std::string folder_;
    std::string files_;
    sqlite3 *db_;
    bool synchronous_ = true;                      // the connection's setting: flush each commit
    std::map<const char *, sqlite3_stmt *> kept_;  // statements of save(), by their literal's address; owned
    // Empty files whose folder entries are on disk, for the next writers. Used, like
    // the rest of the Disk, under the appliance's mutex; removed at start as unnamed.
    std::vector<std::string> spare_files_;
};

}  // namespace granary

#endif
