/*
 * Keeps an appliance's buckets, objects, jobs, multipart uploads and user ids in a SQLite database
 * in the data folder, with payloads as files in its objects subfolder. Records become rows through
 * Encoder's length-prefixed fields and are read back by Decoder, which checks every length against
 * the bytes left; job rows come in a compact form or an older listed form, and both decode into
 * the compact layout. Disk::open creates the folders and schema; load reads the tables with
 * buckets first and parts after uploads, skips damaged rows and deletes files no accepted row
 * names; save writes the state's dirty sets in one transaction and rolls back on the first
 * failure. Statement wraps either a one-off prepared statement or one Disk keeps for reuse.
 */
#include "durable.h"

#include <dirent.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace granary {

namespace {

// Names and keys are BLOB columns so that arbitrary bytes round-trip. The bucket column on jobs,
// uploads and parts lets deleting a bucket remove all of its rows with one statement per table.
constexpr const char *kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS users(name BLOB PRIMARY KEY, id TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS buckets(name BLOB PRIMARY KEY, owner TEXT NOT NULL,"
    " created TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS objects(bucket BLOB NOT NULL, key BLOB NOT NULL,"
    " body BLOB NOT NULL, PRIMARY KEY(bucket, key));"
    "CREATE TABLE IF NOT EXISTS jobs(id TEXT PRIMARY KEY, bucket BLOB NOT NULL,"
    " seq INTEGER NOT NULL, body BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS uploads(id TEXT PRIMARY KEY, bucket BLOB NOT NULL, body BLOB NOT NULL);"
    // A part a row of its own: storing one part writes one small row, however many there are.
    "CREATE TABLE IF NOT EXISTS parts(upload TEXT NOT NULL, number INTEGER NOT NULL, bucket BLOB NOT NULL,"
    " body BLOB NOT NULL, PRIMARY KEY(upload, number));";

// Files made ahead, with one flush of their folder, for the next puts.
constexpr size_t kSpareFiles = 32;

// Rows hold records as length-prefixed fields, so keys of any bytes round-trip.
class Encoder {
public:
    // Fixed eight bytes, least significant first. For example, 258 is written as 02 01 followed by
    // six zero bytes.
    void u64(uint64_t value) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    // An eight-byte length, then the raw bytes: "ab" takes 10 bytes and may contain zero bytes.
    void str(const std::string &value) {
        u64(value.size());
        out_ += value;
    }
    // Layout: the entry count, then for each entry its name, the value count and each value.
    void metadata(const Metadata &metadata) {
        u64(metadata.size());
        for (const auto &[name, values] : metadata) {
            str(name);
            u64(values.size());
            for (const std::string &value : values) str(value);
        }
    }
    const std::string &bytes() const {
        return out_;
    }

private:
    std::string out_;
};

// Once a read fails, ok_ stays false and further reads yield zeros or empty strings. A decoder can
// therefore read a whole record and check ok() once at the end.
class Decoder {
public:
    explicit Decoder(std::string in) : in_(std::move(in)) {}
    bool ok() const {
        return ok_;
    }
    uint64_t u64() {
        // The remaining size is computed without overflow because pos_ never passes in_.size().
        if (in_.size() - pos_ < 8) return fail();
        uint64_t value = 0;
        for (size_t i = 0; i < 8; ++i)
            value |= static_cast<uint64_t>(static_cast<unsigned char>(in_[pos_ + i])) << (8 * i);
        pos_ += 8;
        return value;
    }
    std::string str() {
        const uint64_t size = u64();
        // The size is compared with what remains, not added to pos_, so a huge corrupt length
        // cannot wrap around.
        if (!ok_ || size > in_.size() - pos_) return fail(), std::string();
        std::string value = in_.substr(pos_, size);
        pos_ += size;
        return value;
    }
    // A count of records that each take at least `least` bytes: never more than remain.
    uint64_t count(uint64_t least) {
        const uint64_t value = u64();
        if (!ok_ || value > (in_.size() - pos_) / least) return fail();
        return value;
    }
    Metadata metadata() {
        Metadata metadata;
        // Each entry holds at least a name length and a value count (16 bytes); each value holds
        // at least its own length (8).
        const uint64_t entries = count(16);
        for (uint64_t i = 0; ok_ && i < entries; ++i) {
            std::string name = str();
            const uint64_t values = count(8);
            std::vector<std::string> list;
            for (uint64_t v = 0; ok_ && v < values; ++v) list.push_back(str());
            metadata[name] = std::move(list);
        }
        return metadata;
    }

private:
    uint64_t fail() {
        ok_ = false;
        return 0;
    }
    std::string in_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Blob i is stored as offset, length and the file of part i, or an empty name when there are fewer
// parts than blobs.
std::string encode_object(const Object &object) {
    Encoder e;
    e.u64(object.serial);
    e.u64(object.size);
    e.str(object.etag);
    e.str(object.last_modified);
    e.str(object.owner_id);
    e.metadata(object.metadata);
    e.u64(object.blobs.size());
    for (size_t i = 0; i < object.blobs.size(); ++i) {
        e.u64(object.blobs[i].first);
        e.u64(object.blobs[i].second);
        e.str(i < object.parts.size() ? object.parts[i]->file() : std::string());
    }
    return e.bytes();
}

std::string encode_upload(const MultipartUpload &upload) {
    Encoder e;
    e.str(upload.key);
    e.str(upload.owner_id);
    e.str(upload.initiated);
    e.metadata(upload.metadata);
    return e.bytes();
}

bool decode_upload(std::string bytes, MultipartUpload &upload) {
    Decoder d(std::move(bytes));
    upload.key = d.str();
    upload.owner_id = d.str();
    upload.initiated = d.str();
    upload.metadata = d.metadata();
    return d.ok();
}

std::string encode_part(const UploadedPart &part) {
    Encoder e;
    e.str(part.data->file());
    e.u64(part.data->size());
    e.str(part.digest);
    e.str(part.last_modified);
    return e.bytes();
}

// Rows of jobs begin with this where earlier versions wrote the length of the
// job's name, which is never that large: their rows, which listed every blob
// and chunk, are still read.
constexpr uint64_t kCompactJobRow = 0xffffffff4a4f4232ull;

// The fields must stay in exactly the order decode_compact_job reads them. Moved blobs are stored
// as [first, end) ranges, received blobs as index, file and digest, and the chunk ids come before
// the blob ids.
std::string encode_job(const Job &job) {
    Encoder e;
    e.u64(kCompactJobRow);
    e.str(job.name);
    e.str(job.user_id);
    e.str(job.start_date);
    e.u64(static_cast<uint64_t>(job.type));
    e.u64(static_cast<uint64_t>(job.status));
    e.u64(static_cast<uint64_t>(job.order));
    e.u64(job.layout.blob_size());
    e.u64(job.original_size);
    e.u64(job.completed_size);
    e.u64(job.layout.spans().size());
    for (const Span &span : job.layout.spans()) {
        e.str(span.key);
        e.u64(span.origin);
        e.u64(span.from);
        e.u64(span.to);
        e.u64(span.object_serial);
    }
    e.u64(job.layout.runs().size());
    for (const ChunkRun &run : job.layout.runs()) {
        e.u64(run.blobs);
        e.u64(run.chunks);
    }
    e.u64(job.moved.ranges().size());
    for (const auto &[first, end] : job.moved.ranges()) {
        e.u64(first);
        e.u64(end);
    }
    e.u64(job.received.size());
    for (const auto &[index, arrived] : job.received) {
        e.u64(index);
        e.str(arrived.data ? arrived.data->file() : std::string());
        e.str(arrived.digest);
    }
    e.u64(job.pending.size());
    for (const auto &[key, pending] : job.pending) {
        e.str(key);
        e.u64(pending.size);
        e.metadata(pending.metadata);
        e.u64(pending.done ? 1 : 0);
    }
    for (const std::vector<std::string> *ids : {&job.chunk_ids, &job.blob_ids}) {
        e.u64(ids->size());
        for (const std::string &id : *ids) e.str(id);
    }
    return e.bytes();
}

// A file under the data folder of exactly `size` bytes, else null.
Data stored_file(const std::string &files, const std::string &name, uint64_t size) {
    // An empty name or one containing '/' is refused, so a row can only name a file directly
    // inside the objects folder. A size mismatch rejects truncated or swapped files.
    struct stat info {};
    if (name.empty() || name.find('/') != std::string::npos || ::stat((files + "/" + name).c_str(), &info) != 0 ||
        static_cast<uint64_t>(info.st_size) != size)
        return nullptr;
    return file_payload(files, name, size);
}

// The file name goes into `used` so that load keeps the file.
bool decode_part(std::string bytes, const std::string &files, UploadedPart &part, std::set<std::string> &used) {
    Decoder d(std::move(bytes));
    const std::string name = d.str();
    const uint64_t size = d.u64();
    part.digest = d.str();
    part.last_modified = d.str();
    if (!d.ok()) return false;
    part.data = stored_file(files, name, size);
    if (!part.data) return false;
    used.insert(name);
    return true;
}

bool decode_object(std::string bytes, const std::string &files, Object &object, std::set<std::string> &used) {
    Decoder d(std::move(bytes));
    object.serial = d.u64();
    object.size = d.u64();
    object.etag = d.str();
    object.last_modified = d.str();
    object.owner_id = d.str();
    object.metadata = d.metadata();
    // Each blob record holds at least an offset, a length and a name length (24 bytes).
    const uint64_t parts = d.count(24);
    for (uint64_t i = 0; d.ok() && i < parts; ++i) {
        const uint64_t offset = d.u64();
        const uint64_t length = d.u64();
        const std::string name = d.str();
        Data data = stored_file(files, name, length);
        if (!data) return false;
        used.insert(name);
        object.blobs.emplace_back(offset, length);
        object.parts.push_back(std::move(data));
    }
    // Loaded objects start outside the cache; fill_cache admits them afterwards.
    object.in_cache = false;
    return d.ok();
}

void decode_job_head(Decoder &d, Job &job) {
    job.name = d.str();
    job.user_id = d.str();
    job.start_date = d.str();
    // The remainders keep each enum inside its values whatever the row holds; a stored status of
    // 5, for example, becomes 2.
    job.type = static_cast<JobType>(d.u64() % 3);
    job.status = static_cast<JobStatus>(d.u64() % 3);
    job.order = static_cast<ChunkOrder>(d.u64() % 2);
}

void decode_pending(Decoder &d, Job &job) {
    // Each pending record holds at least a key length, a size, a metadata count and a done flag
    // (32 bytes). A repeated key overwrites the earlier record.
    const uint64_t pending = d.count(32);
    for (uint64_t i = 0; d.ok() && i < pending; ++i) {
        const std::string key = d.str();
        PendingObject &object = job.pending[key];
        object.size = d.u64();
        object.metadata = d.metadata();
        object.done = d.u64() != 0;
    }
}

// Received blobs are moved blobs, and a put job holds the bytes of every moved
// blob whose object is not complete yet.
bool pieces_agree(const Job &job) {
    for (const auto &[index, arrived] : job.received)
        if (!job.moved.contains(index)) return false;
    if (job.type != JobType::Put || job.status != JobStatus::InProgress) return job.received.empty();
    bool agree = true;
    for (const auto &[first, end] : job.moved.ranges()) {
        job.layout.each_span(first, end, [&](const Span &span, uint64_t a, uint64_t b) {
            auto pending = job.pending.find(span.key);
            if (pending != job.pending.end() && pending->second.done) return;
            for (uint64_t i = a; agree && i < b; ++i) agree = job.received.count(i) > 0;
        });
    }
    return agree;
}

bool decode_compact_job(Decoder &d, const std::string &files, Job &job, std::set<std::string> &used) {
    decode_job_head(d, job);
    const uint64_t blob_size = d.u64();
    // A zero blob size is refused before a layout is built from it.
    if (blob_size == 0) return false;
    job.layout = JobLayout(blob_size);
    job.original_size = d.u64();
    job.completed_size = d.u64();
    // Each span holds at least a key length and four numbers (40 bytes). Each must satisfy origin
    // ≤ from ≤ to, and adding its blobs must not overflow the job's blob count.
    const uint64_t spans = d.count(40);
    for (uint64_t i = 0; d.ok() && i < spans; ++i) {
        Span span;
        span.key = d.str();
        span.origin = d.u64();
        span.from = d.u64();
        span.to = d.u64();
        span.object_serial = d.u64();
        if (span.origin > span.from || span.from > span.to ||
            job.layout.pieces(span) > UINT64_MAX - job.layout.blob_count())
            return false;
        job.layout.add(std::move(span));
    }
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    const uint64_t run_count = d.count(16);
    for (uint64_t i = 0; d.ok() && i < run_count; ++i) {
        const uint64_t blobs = d.u64();
        runs.emplace_back(blobs, d.u64());
    }
    if (!d.ok() || !job.layout.set_runs(runs)) return false;
    const uint64_t blobs = job.layout.blob_count();
    const uint64_t moved = d.count(16);
    for (uint64_t i = 0; d.ok() && i < moved; ++i) {
        const uint64_t first = d.u64();
        const uint64_t end = d.u64();
        // Moved ranges must be non-empty and lie inside the job's blobs.
        if (first >= end || end > blobs) return false;
        job.moved.insert(first, end);
    }
    const uint64_t received = d.count(24);
    for (uint64_t i = 0; d.ok() && i < received; ++i) {
        const uint64_t index = d.u64();
        const std::string name = d.str();
        std::string digest = d.str();
        if (!d.ok() || index >= blobs) return false;
        // A received blob's file must be exactly as long as the layout says that blob is.
        Data data = stored_file(files, name, job.layout.blob(index).length);
        if (!data) return false;
        used.insert(name);
        job.received[index] = ReceivedBlob{std::move(data), std::move(digest)};
    }
    decode_pending(d, job);
    for (std::vector<std::string> *ids : {&job.chunk_ids, &job.blob_ids}) {
        const uint64_t count = d.count(8);
        for (uint64_t i = 0; d.ok() && i < count; ++i) ids->push_back(d.str());
    }
    if (!d.ok()) return false;
    // An id list is either absent or has one id per chunk or per blob.
    const bool ids_fit = (job.chunk_ids.empty() || job.chunk_ids.size() == job.layout.chunk_count()) &&
                         (job.blob_ids.empty() || job.blob_ids.size() == blobs);
    return ids_fit && pieces_agree(job);
}

// A row of an earlier version: a record for every blob and every chunk, turned
// into the compact form with the blobs' and chunks' ids kept.
bool decode_listed_job(Decoder &d, const std::string &files, Job &job, std::set<std::string> &used) {
    struct Listed {
        std::string key;
        uint64_t offset = 0;
        uint64_t length = 0;
        uint64_t chunk = 0;
        bool moved = false;
        Data data;
        std::string digest;
        uint64_t object_serial = 0;
    };
    decode_job_head(d, job);
    std::vector<Listed> blobs;
    // Each listed blob holds at least nine eight-byte fields (72 bytes): its id length, key
    // length, offset, length, chunk, moved flag, file name length, digest length and object
    // serial.
    const uint64_t blob_count = d.count(72);
    for (uint64_t i = 0; d.ok() && i < blob_count; ++i) {
        Listed blob;
        job.blob_ids.push_back(d.str());
        blob.key = d.str();
        blob.offset = d.u64();
        blob.length = d.u64();
        blob.chunk = d.u64();
        blob.moved = d.u64() != 0;
        const std::string name = d.str();
        blob.digest = d.str();
        blob.object_serial = d.u64();
        if (blob.length > UINT64_MAX - blob.offset) return false;
        if (!name.empty()) {
            blob.data = stored_file(files, name, blob.length);
            if (!blob.data) return false;
            used.insert(name);
        }
        blobs.push_back(std::move(blob));
    }
    // Chunks listed their blobs, which were always consecutive and in order.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // Each chunk holds at least its id length, its number and its member count (24 bytes).
    const uint64_t chunks = d.count(24);
    uint64_t next = 0;
    for (uint64_t c = 0; d.ok() && c < chunks; ++c) {
        job.chunk_ids.push_back(d.str());
        d.u64();  // its number, which is its place plus one
        const uint64_t members = d.count(8);
        for (uint64_t m = 0; d.ok() && m < members; ++m)
            if (d.u64() != next + m || next + m >= blobs.size() || blobs[next + m].chunk != c) return false;
        next += members;
        // Neighbouring chunks of equal size merge into one run. For example, chunks of 4, 4, 4 and
        // 2 blobs become the runs (4, 3) and (2, 1).
        if (!runs.empty() && runs.back().first == members)
            ++runs.back().second;
        else
            runs.emplace_back(members, 1);
    }
    decode_pending(d, job);
    if (!d.ok() || next != blobs.size()) return false;

    // Every blob was at most the job's blob size long: cut by the longest, the
    // same blobs follow from far fewer stretches.
    uint64_t longest = 1;
    for (const Listed &blob : blobs) longest = std::max(longest, blob.length);
    job.layout = JobLayout(longest);
    for (const Listed &blob : blobs)
        job.layout.add(Span{blob.key, blob.offset, blob.offset, blob.offset + blob.length, blob.object_serial, 0});
    if (job.layout.blob_count() != blobs.size() || !job.layout.set_runs(runs)) return false;
    // The loop checks each rebuilt blob against its listed record and recomputes both totals from
    // the lengths, counting moved blobs toward completed_size.
    for (uint64_t i = 0; i < blobs.size(); ++i) {
        const Listed &blob = blobs[i];
        const BlobPlace place = job.layout.blob(i);
        if (place.span->key != blob.key || place.offset != blob.offset || place.length != blob.length ||
            place.span->object_serial != blob.object_serial)
            return false;
        job.original_size += blob.length;
        if (blob.moved) {
            job.moved.insert(i);
            job.completed_size += blob.length;
        }
        if (blob.data) job.received[i] = ReceivedBlob{blob.data, blob.digest};
    }
    if (!pieces_agree(job)) return false;
    shed_pieces(job);
    return true;
}

// Compact rows begin with the marker. Otherwise a fresh decoder rereads from the start, where the
// older form begins with the name's length.
bool decode_job(const std::string &bytes, const std::string &files, Job &job, std::set<std::string> &used) {
    Decoder d(bytes);
    if (d.u64() == kCompactJobRow) return decode_compact_job(d, files, job, used);
    Decoder listed(bytes);
    return decode_listed_job(listed, files, job, used);
}

// One prepared statement, finalised on every path.
class Statement {
public:
    // An owned statement is finalised when the Statement is destroyed. A kept one is reset and its
    // bindings cleared, so the next use starts clean; Disk finalises it. When preparing fails,
    // binds do nothing and step reports SQLITE_ERROR, so the failure shows as a failed run.
    Statement(sqlite3 *db, const char *sql) : owned_(true) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    // One of Disk's kept statements (null when it could not be prepared): reset after use.
    explicit Statement(sqlite3_stmt *kept) : stmt_(kept), owned_(false) {}
    ~Statement() {
        if (owned_) {
            sqlite3_finalize(stmt_);
        } else if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    bool ok() const {
        return stmt_ != nullptr;
    }
    Statement &bind(int index, const std::string &value) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, because the bound string may be a
        // temporary such as an encoded row.
        if (stmt_) sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &bind(int index, uint64_t value) {
        // Values above INT64_MAX are stored as negative numbers, and number() casts them back, so
        // they round-trip.
        if (stmt_) sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int step() {
        return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR;
    }
    bool run() {
        return step() == SQLITE_DONE;
    }
    // The column is read as a blob so embedded zero bytes survive; a NULL column gives an empty
    // string.
    std::string text(int column) const {
        const void *bytes = sqlite3_column_blob(stmt_, column);
        const int size = sqlite3_column_bytes(stmt_, column);
        return bytes ? std::string(static_cast<const char *>(bytes), static_cast<size_t>(size)) : std::string();
    }
    uint64_t number(int column) const {
        return static_cast<uint64_t>(sqlite3_column_int64(stmt_, column));
    }

private:
    sqlite3_stmt *stmt_ = nullptr;
    bool owned_;
};

bool make_folder(const std::string &path, std::string &why) {
    // An existing folder is accepted, and a new one is made readable only by its owner.
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    why = "Cannot create " + path + ": " + std::strerror(errno);
    return false;
}

// The result is empty when the folder cannot be opened.
std::vector<std::string> files_in(const std::string &folder) {
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

std::string job_row(const Job &job) {
    // Job footprints measure the same encoding that save writes.
    return encode_job(job);
}

Disk::Disk(std::string folder, sqlite3 *db) : folder_(std::move(folder)), files_(folder_ + "/objects"), db_(db) {}

Disk::~Disk() {
    for (const auto &[sql, statement] : kept_) sqlite3_finalize(statement);
    sqlite3_close(db_);
}

// Each statement is prepared once, as persistent, and reused afterwards. If it cannot be prepared
// or cannot be stored in kept_, the result is null (and an unstored statement is finalised), which
// Statement turns into a failed step.
sqlite3_stmt *Disk::kept(const char *sql) {
    auto it = kept_.find(sql);
    if (it != kept_.end()) return it->second;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) return nullptr;
    try {
        kept_.emplace(sql, statement);
    } catch (...) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

std::unique_ptr<Disk> Disk::open(const std::string &folder, std::string &why) {
    if (!make_folder(folder, why) || !make_folder(folder + "/objects", why)) return nullptr;
    sqlite3 *db = nullptr;
    const std::string path = folder + "/granary.db";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // A null handle here means SQLite could not allocate one; closing a null handle does
        // nothing.
        why = "Cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    char *error = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &error) != SQLITE_OK) {
        why = "Cannot prepare " + path + ": " + (error ? error : "unknown error");
        sqlite3_free(error);
        sqlite3_close(db);
        return nullptr;
    }
    return std::unique_ptr<Disk>(new Disk(folder, db));
}

std::unique_ptr<PayloadWriter> Disk::writer(const std::function<std::string()> &new_name) {
    // Flushing the folder once for a batch of files, not once per put, halves the
    // flushes of a small put: each file keeps the name its flushed entry has, and only
    // its own bytes are flushed when it is written.
    if (spare_files_.empty()) {
        // An empty pool is refilled with kSpareFiles fresh names. If making them fails, this put
        // gets a file of its own with a fresh name.
        std::vector<std::string> names;
        for (size_t i = 0; i < kSpareFiles; ++i) names.push_back(new_name());
        if (make_files(files_, names)) spare_files_ = std::move(names);
    }
    if (spare_files_.empty()) return file_writer(files_, new_name());
    std::string name = std::move(spare_files_.back());
    spare_files_.pop_back();
    return file_writer(files_, name, true);
}

// The id stored for this name wins; otherwise the fresh id is stored and returned. A failed insert
// is only reported, and the fresh id is still returned.
std::string Disk::user_id(const std::string &name, const std::string &fresh) {
    Statement find(db_, "SELECT id FROM users WHERE name = ?");
    if (find.bind(1, name).step() == SQLITE_ROW) return find.text(0);
    Statement insert(db_, "INSERT INTO users(name, id) VALUES(?, ?)");
    if (!insert.bind(1, name).bind(2, fresh).run())
        std::fprintf(stderr, "granary: cannot store the id of user %s: %s\n", name.c_str(), sqlite3_errmsg(db_));
    return fresh;
}

bool Disk::load(Appliance::State &state, std::string &why) {
    // Buckets are read first because objects, jobs and uploads whose bucket is unknown are left
    // out; uploads are read before their parts. Damaged rows are reported and skipped without
    // failing the load. Every file named by an accepted row goes into `used`.
    std::set<std::string> used;
    Statement buckets(db_, "SELECT name, owner, created FROM buckets");
    while (buckets.step() == SQLITE_ROW) {
        const std::string name = buckets.text(0);
        state.buckets[name] = Bucket{name, buckets.text(1), buckets.text(2), {}};
    }
    Statement objects(db_, "SELECT bucket, key, body FROM objects");
    while (objects.step() == SQLITE_ROW) {
        const std::string bucket = objects.text(0);
        const std::string key = objects.text(1);
        auto b = state.buckets.find(bucket);
        Object object;
        if (b == state.buckets.end() || !decode_object(objects.text(2), files_, object, used)) {
            std::fprintf(stderr, "granary: the stored object /%s/%s is damaged; it is left out\n", bucket.c_str(),
                         key.c_str());
            continue;
        }
        // Raising the serial to the largest one loaded keeps new objects from reusing a serial.
        state.object_serial = std::max(state.object_serial, object.serial);
        b->second.objects.emplace(key, std::move(object));
    }
    // Reading by seq puts active jobs in their original order and leaves job_sequence at the
    // highest seq loaded.
    Statement jobs(db_, "SELECT id, bucket, seq, body FROM jobs ORDER BY seq");
    while (jobs.step() == SQLITE_ROW) {
        Job job;
        job.id = jobs.text(0);
        job.bucket = jobs.text(1);
        if (!state.buckets.count(job.bucket) || !decode_job(jobs.text(3), files_, job, used)) {
            std::fprintf(stderr, "granary: the stored job %s is damaged; it is left out\n", job.id.c_str());
            continue;
        }
        const uint64_t seq = jobs.number(2);
        state.job_sequence = std::max(state.job_sequence, seq);
        state.job_order[job.id] = seq;
        if (job.status == JobStatus::InProgress) state.active.push_back(job.id);
        state.jobs.emplace(job.id, std::move(job));
    }
    Statement uploads(db_, "SELECT id, bucket, body FROM uploads");
    while (uploads.step() == SQLITE_ROW) {
        MultipartUpload upload;
        upload.id = uploads.text(0);
        upload.bucket = uploads.text(1);
        if (!state.buckets.count(upload.bucket) || !decode_upload(uploads.text(2), upload)) {
            std::fprintf(stderr, "granary: the stored upload %s is damaged; it is left out\n", upload.id.c_str());
            continue;
        }
        state.uploads.emplace(upload.id, std::move(upload));
    }
    Statement parts(db_, "SELECT upload, number, body FROM parts");
    while (parts.step() == SQLITE_ROW) {
        auto upload = state.uploads.find(parts.text(0));
        const uint64_t number = parts.number(1);
        UploadedPart part;
        if (upload == state.uploads.end() || number < 1 || number > kMaxPartNumber ||
            !decode_part(parts.text(2), files_, part, used))
            continue;  // its file is removed below as unnamed
        upload->second.parts.emplace(static_cast<uint32_t>(number), std::move(part));
    }
    // ok() fails only when a statement could not be prepared, and that fails the load.
    if (!buckets.ok() || !objects.ok() || !jobs.ok() || !uploads.ok() || !parts.ok()) {
        why = std::string("Cannot read the database: ") + sqlite3_errmsg(db_);
        return false;
    }
    // Files are deleted only after every table was read, so only files named by an accepted row
    // survive, including none for skipped parts.
    for (const std::string &name : files_in(files_))
        if (!used.count(name)) ::unlink((files_ + "/" + name).c_str());
    return true;
}

bool Disk::save(const Appliance::State &state, std::string &why, bool sync) {
    // On failure the message is captured before the rollback, so it reports the failing statement.
    auto fail = [&] {
        why = std::string("The appliance could not record the change: ") + sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    // Only changes of jobs alone come without `sync`: a job lost with the machine ends
    // transfers that the machine's fall ended anyway, and the job's received blobs were
    // recorded by a flushed transaction. Objects, buckets and files let go of always
    // are flushed: an answered put or delete holds after any fall.
    // The setting takes effect when its statement is prepared, so it is run afresh, not kept.
    if (sync != synchronous_) {
        if (sqlite3_exec(db_, sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr, nullptr,
                         nullptr) != SQLITE_OK)
            return fail();
        synchronous_ = sync;
    }
    // BEGIN IMMEDIATE takes the write lock at the start, so the writes below cannot fail halfway
    // for want of a lock.
    if (!Statement(kept("BEGIN IMMEDIATE")).run()) return fail();
    // For each dirty entry, one still present in the state is written again, and one that is gone
    // has its rows deleted. A deleted bucket takes its objects, jobs, uploads and parts with it.
    for (const std::string &name : state.dirty_buckets) {
        auto it = state.buckets.find(name);
        if (it != state.buckets.end()) {
            Statement put(kept("INSERT OR REPLACE INTO buckets(name, owner, created) VALUES(?, ?, ?)"));
            if (!put.bind(1, name).bind(2, it->second.owner_id).bind(3, it->second.creation_date).run()) return fail();
            continue;
        }
        for (const char *sql : {"DELETE FROM buckets WHERE name = ?", "DELETE FROM objects WHERE bucket = ?",
                                "DELETE FROM jobs WHERE bucket = ?", "DELETE FROM uploads WHERE bucket = ?",
                                "DELETE FROM parts WHERE bucket = ?"}) {
            Statement drop(kept(sql));
            if (!drop.bind(1, name).run()) return fail();
        }
    }
    for (const auto &[bucket, key] : state.dirty_objects) {
        auto b = state.buckets.find(bucket);
        const Object *object = nullptr;
        if (b != state.buckets.end()) {
            auto o = b->second.objects.find(key);
            if (o != b->second.objects.end()) object = &o->second;
        }
        if (object) {
            Statement put(kept("INSERT OR REPLACE INTO objects(bucket, key, body) VALUES(?, ?, ?)"));
            if (!put.bind(1, bucket).bind(2, key).bind(3, encode_object(*object)).run()) return fail();
        } else {
            Statement drop(kept("DELETE FROM objects WHERE bucket = ? AND key = ?"));
            if (!drop.bind(1, bucket).bind(2, key).run()) return fail();
        }
    }
    for (const std::string &id : state.dirty_jobs) {
        auto it = state.jobs.find(id);
        if (it != state.jobs.end()) {
            auto order = state.job_order.find(id);
            Statement put(kept("INSERT OR REPLACE INTO jobs(id, bucket, seq, body) VALUES(?, ?, ?, ?)"));
            put.bind(1, id).bind(2, it->second.bucket);
            // A job without an order entry is stored with seq 0.
            put.bind(3, order == state.job_order.end() ? 0 : order->second);
            if (!put.bind(4, encode_job(it->second)).run()) return fail();
        } else {
            Statement drop(kept("DELETE FROM jobs WHERE id = ?"));
            if (!drop.bind(1, id).run()) return fail();
        }
    }
    for (const std::string &id : state.dirty_uploads) {
        auto it = state.uploads.find(id);
        if (it != state.uploads.end()) {
            Statement put(kept("INSERT OR REPLACE INTO uploads(id, bucket, body) VALUES(?, ?, ?)"));
            if (!put.bind(1, id).bind(2, it->second.bucket).bind(3, encode_upload(it->second)).run()) return fail();
            continue;
        }
        for (const char *sql : {"DELETE FROM uploads WHERE id = ?", "DELETE FROM parts WHERE upload = ?"}) {
            Statement drop(kept(sql));
            if (!drop.bind(1, id).run()) return fail();
        }
    }
    // Parts of an upload that is gone are skipped, because deleting the upload removed its part
    // rows.
    for (const auto &[id, number] : state.dirty_parts) {
        auto upload = state.uploads.find(id);
        if (upload == state.uploads.end()) continue;  // its rows went with the upload
        auto part = upload->second.parts.find(number);
        if (part != upload->second.parts.end()) {
            Statement put(kept("INSERT OR REPLACE INTO parts(upload, number, bucket, body) VALUES(?, ?, ?, ?)"));
            put.bind(1, id).bind(2, static_cast<uint64_t>(number)).bind(3, upload->second.bucket);
            if (!put.bind(4, encode_part(part->second)).run()) return fail();
        } else {
            Statement drop(kept("DELETE FROM parts WHERE upload = ? AND number = ?"));
            if (!drop.bind(1, id).bind(2, static_cast<uint64_t>(number)).run()) return fail();
        }
    }
    // A failed commit also rolls back. save never clears the state's dirty sets, so the caller can
    // retry everything.
    if (!Statement(kept("COMMIT")).run()) return fail();
    return true;
}

}  // namespace granary
