// The appliance model in-process: how jobs lay out their blobs and chunks, what
// a job costs until its chunks are touched, and rows written by earlier versions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "appliance.h"
#include "layout.h"
#include "support.h"

namespace {

using granary::JobLayout;
using granary::Span;

// ---- layouts --------------------------------------------------------------------

struct Piece {
    // One blob as the reference cut sees it: the key it belongs to, where it starts in that key,
    // how many bytes it covers and the index of the chunk it was grouped into.
    std::string key;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t chunk = 0;
    // Compares all four fields so that ASSERT_EQ against the layout's answer catches a wrong chunk
    // as well as a wrong cut.
    bool operator==(const Piece &other) const {
        return key == other.key && offset == other.offset && length == other.length && chunk == other.chunk;
    }
};

// Lets gtest print a mismatched Piece as key@offset+length in chunk, rather than as raw bytes.
std::ostream &operator<<(std::ostream &out, const Piece &p) {
    return out << p.key << "@" << p.offset << "+" << p.length << " in " << p.chunk;
}

// Blob by blob, as a job would be cut if every blob had a record of its own.
std::vector<Piece> cut_one_by_one(const std::vector<Span> &spans, uint64_t blob_size, uint64_t chunk_size) {
    // First splits every span at multiples of blob_size counted from the span's origin, then packs
    // the pieces into chunks in order. It is the slow, one-record-per-blob answer that JobLayout
    // must match.
    std::vector<Piece> pieces;
    for (const Span &span : spans) {
        // An empty span still yields one zero-length piece, so an empty object or a zero-length
        // range keeps a blob of its own.
        if (span.from == span.to) {
            pieces.push_back({span.key, span.from, 0, 0});
            continue;
        }
        for (uint64_t at = span.from; at < span.to;) {
            // The next blob boundary after `at`, measured from the stretch's origin. With origin
            // 0, from 3, to 9 and blob_size 4, this yields 3+1, then 4+4, then 8+1 (stop is
            // clamped to `to`).
            const uint64_t boundary = span.origin + ((at - span.origin) / blob_size + 1) * blob_size;
            const uint64_t stop = std::min(span.to, boundary);
            pieces.push_back({span.key, at, stop - at, 0});
            at = stop;
        }
    }
    // Greedy packing. A piece opens a new chunk only if the current chunk already holds bytes and
    // adding the piece would pass chunk_size. A piece larger than chunk_size therefore gets a
    // chunk to itself instead of being split.
    uint64_t filled = 0, chunk = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // With chunk_size 4 and pieces of 1, 4 and 1 bytes, this gives chunks 0, 1 and 2. A
        // zero-length piece stays in the current chunk unless that chunk already holds more than
        // chunk_size.
        if (i > 0 && filled > 0 && filled + pieces[i].length > chunk_size) {
            ++chunk;
            filled = 0;
        }
        pieces[i].chunk = chunk;
        filled += pieces[i].length;
    }
    return pieces;
}

// The stretches a get job makes of `range` (offset, length) of an object stored as blobs of `stored` lengths.
std::vector<Span> get_spans(const std::string &key, const std::vector<uint64_t> &stored,
                            std::pair<uint64_t, uint64_t> range) {
    // Each stored blob of the object is intersected with [offset, offset+length). Only the
    // non-empty overlaps become spans, and each keeps its blob's start as origin.
    const auto [offset, length] = range;
    // A zero-length range has no overlap to find, so it becomes one empty span that starts and
    // ends at the offset.
    if (length == 0) return {Span{key, offset, offset, offset, 7, 0}};
    std::vector<Span> spans;
    uint64_t origin = 0;
    for (uint64_t size : stored) {
        // For stored {4, 4, 2} and range (3, 6), this yields 3..4 from origin 0, 4..8 from origin
        // 4 and 8..9 from origin 8.
        const uint64_t from = std::max(origin, offset), to = std::min(origin + size, offset + length);
        if (from < to) spans.push_back(Span{key, origin, from, to, 7, 0});
        origin += size;
    }
    return spans;
}

void expect_same_cut(const std::vector<Span> &spans, uint64_t blob_size, uint64_t chunk_size) {
    // The reference cut is computed first. Every answer of the layout (blob places, chunk
    // membership, byte counts, lookups) is then checked against it.
    const std::vector<Piece> expected = cut_one_by_one(spans, blob_size, chunk_size);
    JobLayout layout(blob_size);
    for (const Span &span : spans) layout.add(span);
    // group must come after every add: it packs the blobs that have been added so far.
    layout.group(chunk_size);

    ASSERT_EQ(layout.blob_count(), expected.size());
    // expected is never empty here, because every span gives at least one piece. The chunk count
    // is then the last piece's chunk plus one.
    ASSERT_EQ(layout.chunk_count(), expected.back().chunk + 1);
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < expected.size(); ++i) {
        const granary::BlobPlace place = layout.blob(i);
        const Piece got{place.span->key, place.offset, place.length, layout.chunk_of(i)};
        ASSERT_EQ(got, expected[i]) << "blob " << i;
        // chunk_blobs is a half-open range of blob indices [first, end). Each blob must fall
        // inside the range of its own chunk.
        const auto [first, end] = layout.chunk_blobs(got.chunk);
        EXPECT_TRUE(first <= i && i < end) << "blob " << i;
        bytes += got.length;
    }
    // bytes_of over the whole index range must equal the plain total, and so must bytes().
    EXPECT_EQ(layout.bytes_of(0, layout.blob_count()), bytes);
    EXPECT_EQ(layout.bytes(), bytes);
    // Every offset of every key finds the first blob that starts there, and no other.
    std::set<std::string> keys;
    for (const Piece &piece : expected) keys.insert(piece.key);
    for (const std::string &key : keys) {
        // 40 is the largest object size in these cases, so every offset any piece can start at is
        // probed, as well as offsets no piece starts at.
        for (uint64_t offset = 0; offset <= 40; ++offset) {
            std::optional<uint64_t> first;
            // The first match is taken because repeated ranges, such as {0, 8} twice, put several
            // blobs at the same key and offset. find must return the earliest of them, or nullopt
            // when none starts there.
            for (uint64_t i = 0; i < expected.size() && !first; ++i)
                if (expected[i].key == key && expected[i].offset == offset) first = i;
            EXPECT_EQ(layout.find(key, offset), first) << key << " at " << offset;
        }
    }
}

TEST(Layout, CutsAndGroupsAsBlobByBlobWould) {
    // Each list is one put job, with one key per size. The zeros check empty objects at the start,
    // middle and end of a job.
    const std::vector<std::vector<uint64_t>> put_sizes = {
        {10, 0, 6}, {0}, {0, 0, 5}, {1}, {16}, {17, 3}, {4, 4, 4}, {25, 0, 1, 9}, {40},
    };
    struct Get {
        std::vector<uint64_t> stored;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // of the same object, in job order
    };
    // Each case pairs an object's stored blob sizes with the ranges a get job asks of it. The
    // cases include ranges that cross stored blobs, repeat, or have zero length.
    const std::vector<Get> gets = {
        {{4, 4, 2}, {{3, 6}}},     {{4, 4, 2}, {{0, 10}}},           {{4, 4, 2}, {{9, 1}, {5, 0}}},
        {{3, 3, 3, 1}, {{0, 10}}}, {{8, 8, 8}, {{2, 20}}},           {{8, 8, 8}, {{0, 8}, {8, 16}}},
        {{5, 7, 4}, {{1, 15}}},    {{4, 4, 4, 4}, {{0, 8}, {0, 8}}}, {{12, 12, 1}, {{0, 25}, {3, 0}}},
    };
    // Blob sizes 1 and 100 cover the cases of one byte per blob and of a whole object in one blob.
    // Chunk size 0 makes every piece after a non-empty one open a new chunk.
    for (uint64_t blob_size : {1u, 2u, 3u, 4u, 8u, 100u}) {
        for (uint64_t chunk_size : {0u, 1u, 3u, 4u, 8u, 10u, 100u}) {
            SCOPED_TRACE("blob size " + std::to_string(blob_size) + ", chunk size " + std::to_string(chunk_size));
            for (const auto &sizes : put_sizes) {
                std::vector<Span> spans;
                for (size_t i = 0; i < sizes.size(); ++i)
                    spans.push_back(Span{"k" + std::to_string(i), 0, 0, sizes[i], 0, 0});
                expect_same_cut(spans, blob_size, chunk_size);
            }
            for (const Get &get : gets) {
                std::vector<Span> spans;
                for (const auto &range : get.ranges)
                    for (const Span &span : get_spans("obj", get.stored, range)) spans.push_back(span);
                // A second key with its own range is added after the first object, so that find is
                // checked across two keys in one layout.
                for (const Span &span : get_spans("other", get.stored, {1, 9})) spans.push_back(span);
                expect_same_cut(spans, blob_size, chunk_size);
            }
        }
    }
}

TEST(Layout, IndexSetsAgreeWithPlainSets) {
    // A fixed seed keeps the 4000 steps the same on every run, so a failure can be reproduced.
    std::mt19937 random(13);
    granary::IndexSet set;
    std::set<uint64_t> plain;
    for (int step = 0; step < 4000; ++step) {
        const uint64_t index = random() % 64;
        switch (random() % 3) {
        case 0:
            set.insert(index);
            plain.insert(index);
            break;
        case 1: {
            // The range is half-open and may be empty when random() % 6 is 0. An empty range must
            // leave the set unchanged.
            const uint64_t end = index + random() % 6;
            set.insert(index, end);
            for (uint64_t i = index; i < end; ++i) plain.insert(i);
            break;
        }
        default: set.erase(index); plain.erase(index);
        }
        ASSERT_EQ(set.size(), plain.size());
        // Probes run up to 69, past the largest index that is ever inserted (63), so queries above
        // every stored value are covered too.
        const uint64_t probe = random() % 70, end = probe + random() % 5;
        ASSERT_EQ(set.contains(probe), plain.count(probe) > 0);
        bool all = true;
        for (uint64_t i = probe; i < end; ++i) all = all && plain.count(i);
        ASSERT_EQ(set.contains_all(probe, end), all) << probe << ".." << end;
        uint64_t missing = probe;
        while (plain.count(missing)) ++missing;
        ASSERT_EQ(set.first_missing(probe), missing);
    }
    // Ranges never touch: each is as long as it can be.
    uint64_t last_end = 0;
    bool first = true;
    // ranges() must list non-empty half-open ranges in ascending order. A start equal to the
    // previous end would mean two ranges that should have been merged.
    for (const auto &[start, end] : set.ranges()) {
        EXPECT_LT(start, end);
        if (!first) {
            EXPECT_GT(start, last_end);
        }
        last_end = end;
        first = false;
    }
}

// ---- the model --------------------------------------------------------------------

constexpr uint64_t kTiB = 1ull << 40;
// The access id and secret that every call in this file signs with. appliance_with_bucket
// registers them as the user that owns bucket "b".
const granary::Credentials kAlice{"AKALICE", "alice-secret", {}};

// A request body served from memory. Each read hands back up to `max` bytes and moves the cursor
// on.
class Bytes : public granary::BodySource {
public:
    explicit Bytes(std::string data) : data_(std::move(data)) {}
    std::optional<size_t> read(char *buffer, size_t max) override {
        // Returns 0 once all of data_ has been handed out, which ends the body.
        const size_t n = std::min(max, data_.size() - at_);
        std::copy_n(data_.data() + at_, n, buffer);
        at_ += n;
        return n;
    }

private:
    std::string data_;
    size_t at_ = 0;
};

// A response sink that keeps every byte written to it and never refuses a write.
class Collect : public granary::BodySink {
public:
    bool write(const char *data, size_t size) override {
        bytes.append(data, size);
        return true;
    }
    std::string bytes;
};

// A put within `job`, or a plain put without one.
granary::Outcome<granary::Done> put(granary::Appliance &appliance, const std::string &key, const std::string &data,
                                    const std::optional<std::string> &job, uint64_t offset = 0) {
    // A nullopt job makes this a plain put. Otherwise the data is the blob at `offset` of that
    // job's object.
    granary::PutObjectArgs args{"b", key, data.size(), job, offset, {}};
    Bytes body(data);
    return appliance.put_object(kAlice, args, body);
}

// Returns nullptr when the appliance cannot be created. Callers ASSERT on the result before using
// it.
std::shared_ptr<granary::Appliance> appliance_with_bucket(const granary::Settings &settings) {
    auto appliance = granary::Appliance::create(settings);
    EXPECT_TRUE(appliance);
    if (!appliance) return nullptr;
    appliance->add_user("alice", kAlice.access_id, kAlice.secret_key);
    EXPECT_TRUE(appliance->put_bucket(kAlice, "b").ok());
    return appliance;
}

std::string start_put(granary::Appliance &appliance, const std::vector<granary::JobObject> &objects) {
    // Fails the current test if the job is refused, but still returns the id (empty in that case),
    // so callers need no extra check.
    auto job = appliance.start_bulk_put(kAlice, granary::BulkJobArgs{"b", objects, std::nullopt, std::nullopt});
    EXPECT_TRUE(job.ok()) << (job.refusal ? job.refusal->message : "");
    return job.value.id;
}

size_t blob_count(const granary::JobInfo &info) {
    size_t count = 0;
    for (const granary::ChunkInfo &chunk : info.chunks) count += chunk.blobs.size();
    return count;
}

TEST(JobCost, AJobOfFiveTebibytesCostsKilobytesUntilItEnds) {
    // The cost is checked both with an unlimited cache and with a 1 GiB cache far smaller than the
    // job.
    for (uint64_t cache : {granary::kUnlimited, uint64_t{1} << 30}) {
        SCOPED_TRACE("cache capacity " + std::to_string(cache));
        granary::Settings settings;  // 64 MiB blobs, 256 MiB chunks
        settings.cache_capacity = cache;
        auto appliance = appliance_with_bucket(settings);
        ASSERT_TRUE(appliance);
        auto started = appliance->start_bulk_put(kAlice, granary::BulkJobArgs{"b", {{"huge", 0, 5 * kTiB}}, {}, {}});
        ASSERT_TRUE(started.ok());
        const std::string id = started.value.id;
        // The answer lists every chunk and blob; the job itself keeps a few records.
        EXPECT_EQ(started.value.chunks.size(), 20480u);
        EXPECT_EQ(blob_count(started.value), 81920u);
        EXPECT_EQ(started.value.chunks.back().blobs.back().offset, 5 * kTiB - (64 << 20));

        const auto live = appliance->job_footprint(id);
        ASSERT_TRUE(live);
        // The stored row stays under a kilobyte even though the answer above lists 81920 blobs.
        // The layout is kept as stretches, not as blob records.
        EXPECT_LT(live->row_bytes, 1024u);
        EXPECT_LE(live->piece_records, 8u);
        // Asking for its chunks does not make the job hold them.
        EXPECT_FALSE(appliance->ready_chunks(kAlice, id).value.chunks.empty());
        EXPECT_EQ(appliance->describe_job(kAlice, id).value.chunks.size(), 20480u);
        EXPECT_EQ(appliance->job_footprint(id)->piece_records, live->piece_records);

        // Cancelling drops every piece record and shrinks the row. The job stays describable with
        // its original size, but with no chunks.
        ASSERT_TRUE(appliance->cancel_job(kAlice, id).ok());
        const auto cancelled = appliance->job_footprint(id);
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->piece_records, 0u);
        EXPECT_LT(cancelled->row_bytes, live->row_bytes);
        const granary::JobInfo info = appliance->describe_job(kAlice, id).value;
        EXPECT_EQ(info.status, granary::JobStatus::Canceled);
        EXPECT_TRUE(info.chunks.empty());
        EXPECT_EQ(info.original_size, 5 * kTiB);
    }
}

TEST(JobCost, TouchedChunksCostRecordsUntilTheJobEnds) {
    granary::Settings settings;
    // 1 KiB blobs and 4 KiB chunks: the 4 MiB object below is 4096 blobs in 1024 chunks.
    settings.blob_size = 1024;
    settings.chunk_size = 4096;
    auto appliance = appliance_with_bucket(settings);
    ASSERT_TRUE(appliance);
    const std::string data = test_support::pattern(4 << 20);
    const std::string id = start_put(*appliance, {{"big", 0, data.size()}});
    const uint64_t untouched = appliance->job_footprint(id)->piece_records;
    EXPECT_LE(untouched, 8u);

    // Three blobs in two chunks, out of order.
    for (uint64_t offset : {1024u, 0u, 5u * 4096})
        ASSERT_TRUE(put(*appliance, "big", data.substr(offset, 1024), id, offset).ok());
    const auto touched = appliance->job_footprint(id);
    // Blobs at 0 and 1024 share chunk 0, and the blob at 20480 lies in chunk 5. Records grow with
    // the blobs touched, bounded here at three per blob.
    EXPECT_GT(touched->piece_records, untouched);
    EXPECT_LE(touched->piece_records, untouched + 3 * 3);
    // completed_size counts only the three blobs that were received: 3 × 1024.
    EXPECT_EQ(appliance->describe_job(kAlice, id).value.completed_size, 3 * 1024u);

    ASSERT_TRUE(appliance->cancel_job(kAlice, id).ok());
    EXPECT_EQ(appliance->job_footprint(id)->piece_records, 0u);
    // After the cancel, completed_size still reports the bytes received, but no object was made
    // from the partial upload.
    EXPECT_EQ(appliance->describe_job(kAlice, id).value.completed_size, 3 * 1024u);
    EXPECT_FALSE(appliance->head_object(kAlice, "b", "big").ok());
}

TEST(JobCost, ACompletedJobKeepsItsLayoutForItsAnswersOnly) {
    granary::Settings settings;
    // With 4-byte blobs and 8-byte chunks, the 10-byte "obj" is cut at 0, 4 and 8, and "empty"
    // adds one zero-length blob: four blobs in all.
    settings.blob_size = 4;
    settings.chunk_size = 8;
    auto appliance = appliance_with_bucket(settings);
    ASSERT_TRUE(appliance);
    const std::string put_id = start_put(*appliance, {{"obj", 0, 10}, {"empty", 0, 0}});
    // The blobs are sent out of order to show that the object is assembled by offset, not by
    // arrival.
    for (uint64_t offset : {8u, 0u, 4u})
        ASSERT_TRUE(put(*appliance, "obj", std::string("abcdefghij").substr(offset, 4), put_id, offset).ok());
    ASSERT_TRUE(put(*appliance, "empty", "", put_id, 0).ok());

    // The range 2..9 of "obj" crosses all three stored blobs, so the get job cuts it into 2..4,
    // 4..8 and 8..9.
    auto get = appliance->start_bulk_get(kAlice, granary::BulkJobArgs{"b", {{"obj", 2, 7}}, {}, {}});
    ASSERT_TRUE(get.ok());
    std::string back;
    for (const granary::ChunkInfo &chunk : get.value.chunks) {
        for (const granary::BlobInfo &blob : chunk.blobs) {
            Collect sink;
            // Each blob of the get job is fetched by its offset within the job. Concatenating them
            // in listing order must give bytes 2 to 8.
            ASSERT_TRUE(appliance->get_object(kAlice, {"b", "obj", 0, get.value.id, blob.offset}, sink).ok());
            back += sink.bytes;
        }
    }
    EXPECT_EQ(back, "cdefghi");

    for (const std::string &id : {put_id, get.value.id}) {
        SCOPED_TRACE(id == put_id ? "put job" : "get job");
        const granary::JobInfo done = appliance->describe_job(kAlice, id).value;
        EXPECT_EQ(done.status, granary::JobStatus::Completed);
        EXPECT_EQ(done.completed_size, done.original_size);
        EXPECT_EQ(done.cached_size, done.original_size);
        // The put job keeps all four blobs in its answer, and the get job keeps its three.
        EXPECT_EQ(blob_count(done), id == put_id ? 4u : 3u);
        // No chunk remains ready once everything has been received or moved.
        EXPECT_TRUE(appliance->ready_chunks(kAlice, id).value.chunks.empty());
        // Stretches and chunk runs only: nothing pending, moved, ready or received.
        EXPECT_LE(appliance->job_footprint(id)->piece_records, 3u);
    }
    // What a completed job answers to its puts and gets stays as it was.
    auto again = put(*appliance, "obj", "abcd", put_id, 0);
    ASSERT_TRUE(again.refusal);
    EXPECT_EQ(again.refusal->code, "ObjectAlreadyExists");
    Collect sink;
    // A completed get job still serves its blob at offset 4 from its kept layout.
    ASSERT_TRUE(appliance->get_object(kAlice, {"b", "obj", 0, get.value.id, 4}, sink).ok());
    EXPECT_EQ(sink.bytes, "efgh");
}

TEST(JobCost, AGetChunkMovedBeforeARestartHoldsNoObjectInTheCache) {
    // A data folder on disk is needed so that the second appliance can open what the first one
    // left.
    test_support::TempDir root("granary-model");
    granary::Settings settings;
    settings.blob_size = 4;
    // Blob and chunk sizes of 4 make each 4-byte object one blob in a chunk of its own, so moving
    // "a" leaves "z" still needed.
    settings.chunk_size = 4;
    settings.data_folder = root.path() + "/data";
    auto appliance = appliance_with_bucket(settings);
    ASSERT_TRUE(appliance);
    ASSERT_TRUE(put(*appliance, "a", "aaaa", std::nullopt).ok());
    ASSERT_TRUE(put(*appliance, "z", "zzzz", std::nullopt).ok());
    auto get = appliance->start_bulk_get(kAlice, granary::BulkJobArgs{"b", {{"a", 0, 4}, {"z", 0, 4}}, {}, {}});
    ASSERT_TRUE(get.ok());
    Collect sink;
    ASSERT_TRUE(appliance->get_object(kAlice, {"b", "a", 0, get.value.id, 0}, sink).ok());
    // evict returns true only when no job still needs the object. The chunk of "a" has been moved,
    // but that of "z" is still pending in the job.
    EXPECT_TRUE(appliance->evict("b", "a"));  // its chunk is moved: nothing needs it
    EXPECT_FALSE(appliance->evict("b", "z"));

    // The appliance is dropped and reopened from the same folder. The moved state of the get job
    // must persist, or "a" would be held in the cache again.
    appliance.reset();
    std::string why;
    appliance = granary::Appliance::open(settings, why);
    ASSERT_TRUE(appliance) << why;
    EXPECT_TRUE(appliance->evict("b", "a"));
    EXPECT_FALSE(appliance->evict("b", "z"));
}

// ---- rows of earlier versions ------------------------------------------------------

// A put job as an earlier version stored it (blob size 4, chunk size 8): "obj"
// of 10 bytes and "empty", the blob at offset 4 received into a file, with
// metadata; every blob and chunk listed with its id.
const char *const kListedJobRow =
    "0e000000000000005461727665782053746f72652037240000000000000037393939343534342d373933642d343436642d623162"
    "332d6636303231303062386237341800000000000000323032362d31322d31335430373a33303a34362e3233385a000000000000"
    "0000000000000000000000000000000000000400000000000000240000000000000036663165353362662d663130332d34333038"
    "2d393335302d35343234663061646131373603000000000000006f626a0000000000000000040000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000240000000000000035353762343330302d3834"
    "62322d343934372d623866392d35633038393961656339666403000000000000006f626a04000000000000000400000000000000"
    "00000000000000000100000000000000240000000000000031613061643661372d653133652d343737372d393766322d39336533"
    "646430373230386410000000000000001f7690ebdd9b4caf8fab49ca1757bf270000000000000000240000000000000038366632"
    "613535302d623664322d346138642d393265352d36626266613438313466343303000000000000006f626a080000000000000002"
    "00000000000000010000000000000000000000000000000000000000000000000000000000000000000000000000002400000000"
    "00000061363639356437332d646163332d343062662d613466632d6236326562633934393463620500000000000000656d707479"
    "00000000000000000000000000000000010000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000200000000000000240000000000000034303038343761392d346362372d343465342d393365632d3433633933343536"
    "32343463010000000000000002000000000000000000000000000000010000000000000024000000000000003339653932616138"
    "2d636661352d343931392d393234642d643736366439623232366130020000000000000002000000000000000200000000000000"
    "030000000000000002000000000000000500000000000000656d7074790000000000000000000000000000000000000000000000"
    "0003000000000000006f626a0a0000000000000001000000000000000e000000000000007461727665782d6d6f6474696d650100"
    "000000000000020000000000000034320000000000000000";
// Ids stored inside the row and the database below. The test expects the job, the user owning
// bucket b and the received blob's file to be found under these ids.
const char *const kListedJobId = "90ae85e8-4e26-4398-9526-c8de8696fa02";
const char *const kListedUserId = "79994544-793d-446d-b1b3-f602100b8b74";
const char *const kListedBlobFile = "1a0ad6a7-e13e-4777-97f2-93e3dd07208d";

// Returns the raw digest bytes, not hex, so that digests can be concatenated and hashed again for
// the multipart-style ETag.
std::string md5(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char *>(digest), size);
}

// Lowercase hex, two digits per byte, high nibble first.
std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char byte : bytes) {
        auto c = static_cast<unsigned char>(byte);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A data folder as an earlier version left it: its tables, alice, bucket b and the job above.
bool write_listed_store(const std::string &folder) {
    // mkdir fails if the folder already exists, so the folder must be new. The objects subfolder
    // holds received blob files, named by id.
    if (::mkdir(folder.c_str(), 0700) != 0 || ::mkdir((folder + "/objects").c_str(), 0700) != 0) return false;
    // The blob at offset 4 that the row records as already received, stored in a file named by its
    // id.
    FILE *file = std::fopen((folder + "/objects/" + kListedBlobFile).c_str(), "wb");
    if (!file) return false;
    std::fputs("efgh", file);
    std::fclose(file);
    sqlite3 *db = nullptr;
    // The database file is created inside the data folder, next to objects, with the four tables
    // the row needs.
    if (sqlite3_open((folder + "/granary.db").c_str(), &db) != SQLITE_OK) return false;
    // Names and ids are cast to BLOB, as the earlier version stored them. The job body is inserted
    // verbatim as the hex literal above.
    const std::string sql =
        "CREATE TABLE users(name BLOB PRIMARY KEY, id TEXT NOT NULL);"
        "CREATE TABLE buckets(name BLOB PRIMARY KEY, owner TEXT NOT NULL, created TEXT NOT NULL);"
        "CREATE TABLE objects(bucket BLOB NOT NULL, key BLOB NOT NULL, body BLOB NOT NULL, PRIMARY KEY(bucket, key));"
        "CREATE TABLE jobs(id TEXT PRIMARY KEY, bucket BLOB NOT NULL, seq INTEGER NOT NULL, body BLOB NOT NULL);"
        "INSERT INTO users VALUES(CAST('alice' AS BLOB), CAST('" +
        std::string(kListedUserId) +
        "' AS BLOB));"
        "INSERT INTO buckets VALUES(CAST('b' AS BLOB), CAST('" +
        kListedUserId +
        "' AS BLOB),"
        " CAST('2026-12-13T07:30:46.234Z' AS BLOB));"
        "INSERT INTO jobs VALUES(CAST('" +
        kListedJobId + "' AS BLOB), CAST('b' AS BLOB), 1, X'" + kListedJobRow + "');";
    // All statements run in one exec call. ok is false if any of them fails, and the database is
    // closed either way.
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

TEST(EarlierRows, AJobThatListedEveryBlobLoadsAndIsServed) {
    test_support::TempDir root("granary-model");
    const std::string data = root.path() + "/data";
    ASSERT_TRUE(write_listed_store(data));
    // Default sizes differ from the 4 and 8 the job was cut with, so the loaded job must keep its
    // own listed layout and not recut it.
    granary::Settings settings;  // other blob and chunk sizes than the job was cut with
    settings.data_folder = data;
    std::string why;
    auto appliance = granary::Appliance::open(settings, why);
    ASSERT_TRUE(appliance) << why;
    appliance->add_user("alice", kAlice.access_id, kAlice.secret_key);

    // The description must come from the old row: its name, its progress (4 of 10 bytes), two
    // chunks with their stored ids, and four blobs.
    const granary::JobInfo info = appliance->describe_job(kAlice, kListedJobId).value;
    EXPECT_EQ(info.name, "Tarvex Store 7");
    EXPECT_EQ(info.status, granary::JobStatus::InProgress);
    EXPECT_EQ(info.original_size, 10u);
    EXPECT_EQ(info.completed_size, 4u);
    ASSERT_EQ(info.chunks.size(), 2u);
    EXPECT_EQ(info.chunks[0].id, "400847a9-4cb7-44e4-93ec-43c93456244c");
    EXPECT_EQ(info.chunks[1].id, "39e92aa8-cfa5-4919-924d-d766d9b226a0");
    std::vector<std::tuple<std::string, std::string, uint64_t, uint64_t>> blobs;
    for (const granary::ChunkInfo &chunk : info.chunks)
        for (const granary::BlobInfo &blob : chunk.blobs)
            blobs.emplace_back(blob.id, blob.name, blob.offset, blob.length);
    EXPECT_EQ(blobs, (decltype(blobs){{"6f1e53bf-f103-4308-9350-5424f0ada176", "obj", 0, 4},
                                      {"557b4300-84b2-4947-b8f9-5c0899aec9fd", "obj", 4, 4},
                                      {"86f2a550-b6d2-4a8d-92e5-6bbfa4814f43", "obj", 8, 2},
                                      {"a6695d73-dac3-40bf-a4fc-b62ebc9494cb", "empty", 0, 0}}));
    // Both chunks are still ready, because neither has received all of its blobs.
    EXPECT_EQ(appliance->ready_chunks(kAlice, kListedJobId).value.chunks.size(), 2u);

    // The blob that arrived before is part of the object once the others do.
    ASSERT_TRUE(put(*appliance, "obj", "abcd", kListedJobId, 0).ok());
    EXPECT_FALSE(appliance->head_object(kAlice, "b", "obj").ok());
    ASSERT_TRUE(put(*appliance, "obj", "ij", kListedJobId, 8).ok());
    const auto head = appliance->head_object(kAlice, "b", "obj");
    ASSERT_TRUE(head.ok());
    // The ETag is the MD5 of the three blob MD5s concatenated, in hex, followed by "-3" for the
    // three blobs. The pre-received "efgh" counts as the middle blob.
    EXPECT_EQ(head.value.etag, hex(md5(md5("abcd") + md5("efgh") + md5("ij"))) + "-3");
    EXPECT_EQ(head.value.metadata.at("tarvex-modtime"), std::vector<std::string>{"42"});
    Collect whole;
    // A plain get without a job must return the whole object, with the file blob joined in the
    // middle.
    ASSERT_TRUE(appliance->get_object(kAlice, {"b", "obj", 0, std::nullopt, 0}, whole).ok());
    EXPECT_EQ(whole.bytes, "abcdefghij");
    // The zero-length blob of "empty" is the last one outstanding. Receiving it completes the job.
    ASSERT_TRUE(put(*appliance, "empty", "", kListedJobId, 0).ok());
    EXPECT_EQ(appliance->describe_job(kAlice, kListedJobId).value.status, granary::JobStatus::Completed);

    // Written back in the compact form, it keeps its ids across a restart.
    appliance.reset();
    appliance = granary::Appliance::open(settings, why);
    ASSERT_TRUE(appliance) << why;
    appliance->add_user("alice", kAlice.access_id, kAlice.secret_key);
    const granary::JobInfo again = appliance->describe_job(kAlice, kListedJobId).value;
    EXPECT_EQ(again.status, granary::JobStatus::Completed);
    ASSERT_EQ(again.chunks.size(), 2u);
    EXPECT_EQ(again.chunks[1].id, "39e92aa8-cfa5-4919-924d-d766d9b226a0");
    EXPECT_EQ(again.chunks[1].blobs[0].id, "86f2a550-b6d2-4a8d-92e5-6bbfa4814f43");
}

}  // namespace
