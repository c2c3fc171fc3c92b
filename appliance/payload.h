// The bytes of objects and blobs: in memory for an in-process appliance, in
// files under the data folder for a durable one. Readers and writers move data
// in pieces, so a durable appliance never holds a whole object in memory.
#ifndef GRANARY_PAYLOAD_H
#define GRANARY_PAYLOAD_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace granary {

class PayloadReader {
public:
    virtual ~PayloadReader() = default;
    // Fills `buffer` with exactly `size` bytes from `offset`; false on an I/O error.
    virtual bool read(uint64_t offset, char *buffer, size_t size) = 0;
};

// Stored bytes, immutable once written. A reader opened before erase() still
// reads them, so a get in flight survives a delete.
class Payload {
public:
    virtual ~Payload() = default;
    virtual uint64_t size() const = 0;
    // The file's name under the data folder; empty in memory.
    virtual std::string file() const = 0;
    // Null when the bytes cannot be opened.
    virtual std::unique_ptr<PayloadReader> open() const = 0;
    // Removes the bytes for good once nothing stored refers to them any more.
    virtual void erase() const = 0;
};

using Data = std::shared_ptr<const Payload>;

class PayloadWriter {
public:
    virtual ~PayloadWriter() = default;  // an unfinished writer leaves nothing behind
    virtual bool write(const char *data, size_t size) = 0;
    // Flushes the bytes to stable storage; null on an I/O error.
    virtual Data finish() = 0;
};

std::unique_ptr<PayloadWriter> memory_writer(uint64_t size_hint);

// Files named by random ids in `folder`; never derived from a key. The writer makes
// the file; with `made` it takes the empty file `name` that make_files made instead.
std::unique_ptr<PayloadWriter> file_writer(const std::string &folder, const std::string &name, bool made = false);
// Makes empty files of these names in `folder` and flushes the folder once; false
// (having removed them again) when that fails. They have the mode kUnwrittenMode
// until a writer takes them, so that they are told from files holding data.
bool make_files(const std::string &folder, const std::vector<std::string> &names);
constexpr unsigned kUnwrittenMode = 0200;
Data file_payload(const std::string &folder, const std::string &name, uint64_t size);

}  // namespace granary

#endif
