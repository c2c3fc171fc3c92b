/*
 * Maps byte stretches of keyed objects onto one flat sequence of blobs cut at origin-aligned
 * blob_size boundaries, then groups the blobs into chunks of bounded byte size. JobLayout::add
 * gives each span the running blob count as first_blob, so spans_ stays sorted by it for the
 * binary searches. group or set_runs then fills runs_: each run is some number of equal-sized
 * chunks over consecutive blobs, and chunk_of and chunk_blobs search it. IndexSet keeps disjoint,
 * non-touching [start, end) ranges in a map keyed by start, with size_ as their total length.
 */
#include "layout.h"

#include <iterator>

namespace granary {

namespace {

// Boundaries are worked out in 128 bits: origin + k * blob_size may pass 2^64
// for large blob sizes even where the stretch itself does not.
using Wide = unsigned __int128;

}  // namespace

// Counts the boundary index of the last byte minus that of the first, plus one, and an empty span
// still counts as one blob. Example: origin 0, blob_size 10, from 5, to 25 gives 24/10 - 5/10 + 1
// = 3 blobs: [5,10), [10,20), [20,25).
uint64_t JobLayout::pieces(const Span &span) const {
    if (span.from >= span.to) return 1;
    return (span.to - span.origin - 1) / blob_size_ - (span.from - span.origin) / blob_size_ + 1;
}

// Blob 0 starts at from, and blob k starts at the k-th boundary past the one at or below from,
// clamped to to. In the example above, local 2 starts at 20 and local 3 at 25.
uint64_t JobLayout::start_of(const Span &span, uint64_t local) const {
    if (local == 0) return span.from;
    const Wide boundary = Wide(span.origin) + (Wide((span.from - span.origin) / blob_size_) + local) * blob_size_;
    return static_cast<uint64_t>(std::min<Wide>(boundary, span.to));
}

// A blob ends where the next one starts, and a blob of an empty span has zero length.
uint64_t JobLayout::end_of(const Span &span, uint64_t local) const {
    if (span.from >= span.to) return span.from;
    return start_of(span, local + 1);
}

void JobLayout::add(Span span) {
    if (!spans_.empty()) {
        Span &last = spans_.back();
        // Joined, the stretches are cut at the same places as apart: the last
        // blob before the join ends on a boundary, and both count boundaries alike.
        const bool joins = last.key == span.key && last.object_serial == span.object_serial && last.to == span.from &&
                           last.from < last.to && span.from < span.to && (last.to - last.origin) % blob_size_ == 0 &&
                           (span.from - span.origin) % blob_size_ == 0;
        // Removing last's old count and adding the joined count keeps blobs_ equal to the sum over
        // spans.
        if (joins) {
            blobs_ -= pieces(last);
            last.to = span.to;
            blobs_ += pieces(last);
            bytes_ += span.to - span.from;
            return;
        }
    }
    span.first_blob = blobs_;
    blobs_ += pieces(span);
    bytes_ += span.to - span.from;
    spans_.push_back(std::move(span));
}

// Extends the last run when it has the same blobs per chunk and ends exactly at first_blob, and
// zero chunks add nothing.
void JobLayout::emit(uint64_t first_blob, uint64_t blobs, uint64_t chunks) {
    if (chunks == 0) return;
    if (!runs_.empty()) {
        ChunkRun &last = runs_.back();
        if (last.blobs == blobs && last.first_blob + last.blobs * last.chunks == first_blob) {
            last.chunks += chunks;
            chunks_ += chunks;
            return;
        }
    }
    runs_.push_back(ChunkRun{blobs, chunks, first_blob, chunks_});
    chunks_ += chunks;
}

// Packs blobs in order into chunks of at most chunk_size bytes. A blob longer than chunk_size gets
// a chunk of its own, and zero-length blobs join the open chunk.
void JobLayout::group(uint64_t chunk_size) {
    runs_.clear();
    chunks_ = 0;
    // The chunk being filled: its first blob, its blobs and its bytes.
    bool open = false;
    uint64_t start = 0, members = 0, filled = 0, next = 0;
    auto close = [&] {
        if (open) emit(start, members, 1);
        open = false;
    };
    // `count` blobs of `length` bytes each, in order.
    auto feed = [&](uint64_t length, uint64_t count) {
        while (count > 0) {
            // A new chunk opens only when the blob would overflow a non-empty chunk, so an
            // oversize blob still gets placed.
            if (!open || (filled > 0 && filled + length > chunk_size)) {
                close();
                open = true;
                start = next;
                members = 0;
                filled = 0;
            }
            const uint64_t fit = length == 0   ? count
                                 : filled == 0 ? std::max<uint64_t>(1, chunk_size / length)
                                               : (chunk_size - filled) / length;
            const uint64_t take = std::min(count, fit);
            filled += take * length;
            members += take;
            next += take;
            count -= take;
            if (count == 0) break;
            // The chunk is full for blobs of this length: the rest fill whole
            // chunks, the last of which stays open for what follows.
            close();
            const uint64_t per_chunk = std::max<uint64_t>(1, chunk_size / length);
            // Leaves at least one blob over so the last chunk stays open. Example: chunk_size 100,
            // length 30, count 10, empty chunk: 3 blobs fill it, per_chunk is 3, whole is (7-1)/3
            // = 2, six blobs go into two emitted chunks, and one blob opens the next chunk.
            const uint64_t whole = (count - 1) / per_chunk;
            emit(next, per_chunk, whole);
            next += whole * per_chunk;
            count -= whole * per_chunk;
        }
    };
    for (const Span &span : spans_) {
        if (span.from >= span.to) {
            feed(0, 1);
            continue;
        }
        const uint64_t first_end = end_of(span, 0);
        // The first blob is short when from is off a boundary, whole blobs follow, then a short
        // tail if to is off one.
        feed(first_end - span.from, 1);
        if (first_end == span.to) continue;
        const uint64_t rest = span.to - first_end;
        feed(blob_size_, rest / blob_size_);
        if (rest % blob_size_ != 0) feed(rest % blob_size_, 1);
    }
    close();
}

bool JobLayout::set_runs(const std::vector<std::pair<uint64_t, uint64_t>> &runs) {
    runs_.clear();
    chunks_ = 0;
    uint64_t covered = 0;
    for (const auto &[blobs, chunks] : runs) {
        // The limit is checked by division so that blobs * chunks cannot overflow. On failure
        // runs_ is left partly filled.
        if (blobs == 0 || chunks == 0 || blobs > (blobs_ - covered) / chunks) return false;
        runs_.push_back(ChunkRun{blobs, chunks, covered, chunks_});
        covered += blobs * chunks;
        chunks_ += chunks;
    }
    // Succeeds only if the runs cover exactly every blob.
    return covered == blobs_;
}

size_t JobLayout::span_at(uint64_t blob) const {
    auto it = std::upper_bound(spans_.begin(), spans_.end(), blob,
                               [](uint64_t index, const Span &span) { return index < span.first_blob; });
    // Returns the last span whose first_blob is at or below blob, or 0 when there is none.
    return it == spans_.begin() ? 0 : static_cast<size_t>(std::distance(spans_.begin(), it) - 1);
}

size_t JobLayout::run_at_chunk(uint64_t chunk) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), chunk,
                               [](uint64_t index, const ChunkRun &run) { return index < run.first_chunk; });
    return it == runs_.begin() ? 0 : static_cast<size_t>(std::distance(runs_.begin(), it) - 1);
}

BlobPlace JobLayout::blob(uint64_t index) const {
    const Span &span = spans_[span_at(index)];
    const uint64_t local = index - span.first_blob;
    const uint64_t start = start_of(span, local);
    return BlobPlace{&span, start, end_of(span, local) - start};
}

uint64_t JobLayout::chunk_of(uint64_t blob) const {
    auto it = std::upper_bound(runs_.begin(), runs_.end(), blob,
                               [](uint64_t index, const ChunkRun &run) { return index < run.first_blob; });
    // Needs runs_ to start at blob 0 so that some run comes before it.
    const ChunkRun &run = *std::prev(it);
    return run.first_chunk + (blob - run.first_blob) / run.blobs;
}

std::pair<uint64_t, uint64_t> JobLayout::chunk_blobs(uint64_t chunk) const {
    const ChunkRun &run = runs_[run_at_chunk(chunk)];
    const uint64_t first = run.first_blob + (chunk - run.first_chunk) * run.blobs;
    return {first, first + run.blobs};
}

std::optional<uint64_t> JobLayout::find(const std::string &key, uint64_t offset) const {
    for (const Span &span : spans_) {
        // An offset equal to to passes here but then matches only an empty span, through offset ==
        // from.
        if (span.key != key || offset < span.from || offset > span.to) continue;
        if (offset == span.from) return span.first_blob;
        if (offset < span.to && (offset - span.origin) % blob_size_ == 0)
            return span.first_blob + (offset - span.origin) / blob_size_ - (span.from - span.origin) / blob_size_;
    }
    return std::nullopt;
}

uint64_t JobLayout::bytes_of(uint64_t first, uint64_t end) const {
    uint64_t total = 0;
    each_span(first, end, [&](const Span &span, uint64_t a, uint64_t b) {
        // a and b come from each_span, with b exclusive. Bytes run from the start of blob a to the
        // end of blob b - 1.
        total += end_of(span, b - 1 - span.first_blob) - start_of(span, a - span.first_blob);
    });
    return total;
}

// ---- index sets -------------------------------------------------------------

void IndexSet::insert(uint64_t index) {
    insert(index, index + 1);
}

void IndexSet::insert(uint64_t first, uint64_t end) {
    if (first >= end) return;
    auto it = ranges_.upper_bound(first);
    // Steps back to a range ending at or after first, since that range touches or overlaps the new
    // one.
    if (it != ranges_.begin() && std::prev(it)->second >= first) --it;
    // Every range that overlaps or touches [first, end) joins it.
    while (it != ranges_.end() && it->first <= end) {
        first = std::min(first, it->first);
        end = std::max(end, it->second);
        size_ -= it->second - it->first;
        it = ranges_.erase(it);
    }
    ranges_.emplace(first, end);
    size_ += end - first;
}

void IndexSet::erase(uint64_t index) {
    auto it = ranges_.upper_bound(index);
    if (it == ranges_.begin()) return;
    --it;
    const auto [start, end] = *it;
    if (index >= end) return;
    ranges_.erase(it);
    if (start < index) ranges_.emplace(start, index);
    // Keeps whichever side of the split range is non-empty.
    if (index + 1 < end) ranges_.emplace(index + 1, end);
    --size_;
}

bool IndexSet::contains(uint64_t index) const {
    return contains_all(index, index + 1);
}

bool IndexSet::contains_all(uint64_t first, uint64_t end) const {
    if (first >= end) return true;
    auto it = ranges_.upper_bound(first);
    if (it == ranges_.begin()) return false;
    --it;
    // Touching ranges are always merged, so [first, end) is covered only if the single range
    // holding first reaches end.
    return it->second >= end;
}

uint64_t IndexSet::first_missing(uint64_t from) const {
    auto it = ranges_.upper_bound(from);
    if (it == ranges_.begin()) return from;
    --it;
    // Returns from when it is not covered, otherwise the end of the range that covers it.
    return std::max(from, it->second);
}

}  // namespace granary
