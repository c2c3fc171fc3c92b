// How a bulk job's bytes are cut into blobs and grouped into chunks, described
// by a handful of numbers per object instead of a record per blob: a job of
// 5 TiB is one span and one run of chunks, whatever its blob count.
#ifndef GRANARY_LAYOUT_H
#define GRANARY_LAYOUT_H

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace granary {

// [from, to) of one object, cut into blobs every `blob_size` bytes counted from
// `origin` (origin <= from); an empty stretch (from == to) is one empty blob.
struct Span {
    std::string key;
    uint64_t origin = 0;
    uint64_t from = 0;
    uint64_t to = 0;
    uint64_t object_serial = 0;  // get jobs: the object the range is taken from
    uint64_t first_blob = 0;     // the job's index of its first blob
};

// `chunks` consecutive chunks of `blobs` blobs each.
struct ChunkRun {
    uint64_t blobs = 0;
    uint64_t chunks = 0;
    uint64_t first_blob = 0;   // of its first chunk
    uint64_t first_chunk = 0;  // index of its first chunk
};

// One blob, worked out from its span.
struct BlobPlace {
    const Span *span = nullptr;
    uint64_t offset = 0;
    uint64_t length = 0;
};

class JobLayout {
public:
    // Put jobs: each object in one stretch from 0. Get jobs: stretches that
    // follow the stored blobs of the objects; add() joins a stretch to the one
    // before it when that changes no blob.
    explicit JobLayout(uint64_t blob_size = 1) : blob_size_(blob_size ? blob_size : 1) {}
    void add(Span span);
    // Groups the blobs, in order, into chunks of at most `chunk_size` bytes; a
    // blob larger than that gets a chunk of its own.
    void group(uint64_t chunk_size);
    // Takes chunks as listed (blob counts, in order) instead of grouping; false
    // when they do not cover the blobs exactly.
    bool set_runs(const std::vector<std::pair<uint64_t, uint64_t>> &runs);

    uint64_t blob_size() const {
        return blob_size_;
    }
    const std::vector<Span> &spans() const {
        return spans_;
    }
    const std::vector<ChunkRun> &runs() const {
        return runs_;
    }
    uint64_t blob_count() const {
        return blobs_;
    }
    uint64_t chunk_count() const {
        return chunks_;
    }
    uint64_t bytes() const {
        return bytes_;
    }
    bool empty() const {
        return spans_.empty();
    }

    // `index` < blob_count().
    BlobPlace blob(uint64_t index) const;
    uint64_t chunk_of(uint64_t blob) const;
    // [first, end) blob indices of `chunk` < chunk_count().
    std::pair<uint64_t, uint64_t> chunk_blobs(uint64_t chunk) const;
    // The first blob of `key` that starts at `offset`.
    std::optional<uint64_t> find(const std::string &key, uint64_t offset) const;
    // Bytes of the blobs [first, end).
    uint64_t bytes_of(uint64_t first, uint64_t end) const;
    // Calls `visit(span, first, end)` for each span that holds blobs of [first,
    // end), with the part of the range that lies in it.
    template <class Visit>
    void each_span(uint64_t first, uint64_t end, Visit visit) const {
        for (size_t s = span_at(first); s < spans_.size() && spans_[s].first_blob < end; ++s) {
            const uint64_t span_end = spans_[s].first_blob + pieces(spans_[s]);
            visit(spans_[s], std::max(first, spans_[s].first_blob), std::min(end, span_end));
        }
    }
    // Blobs of a stretch.
    uint64_t pieces(const Span &span) const;

private:
    size_t span_at(uint64_t blob) const;
    size_t run_at_chunk(uint64_t chunk) const;
    uint64_t start_of(const Span &span, uint64_t local) const;
    uint64_t end_of(const Span &span, uint64_t local) const;
    void emit(uint64_t first_blob, uint64_t blobs, uint64_t chunks);

    uint64_t blob_size_;
    std::vector<Span> spans_;
    std::vector<ChunkRun> runs_;
    uint64_t blobs_ = 0;
    uint64_t chunks_ = 0;
    uint64_t bytes_ = 0;
};

// A set of indices kept as disjoint ranges: the blobs moved, the chunks ready.
class IndexSet {
public:
    void insert(uint64_t index);
    void insert(uint64_t first, uint64_t end);
    void erase(uint64_t index);
    bool contains(uint64_t index) const;
    // True when every index of [first, end) is in.
    bool contains_all(uint64_t first, uint64_t end) const;
    // The smallest index >= `from` that is not in.
    uint64_t first_missing(uint64_t from) const;
    uint64_t size() const {
        return size_;
    }
    bool empty() const {
        return size_ == 0;
    }
    void clear() {
        ranges_.clear();
        size_ = 0;
    }
    // start -> end of each range, in order.
    const std::map<uint64_t, uint64_t> &ranges() const {
        return ranges_;
    }

private:
    std::map<uint64_t, uint64_t> ranges_;
    uint64_t size_ = 0;
};

}  // namespace granary

#endif
