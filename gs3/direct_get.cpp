// A large get read past libcurl's receive buffer (direct_get.h). libcurl's own
// transfers land every body byte in its buffer and then hand it over, which for
// object data is one copy more than the bytes need: here the exchange goes over
// a connection of its own (direct_connection.h) and the body is read into the
// sink's own memory. Whatever this reader does not take on (a redirect, a body without a
// Content-Length) goes back to the usual path before a byte reaches the sink.
#include "direct_get.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "direct_connection.h"

namespace gs3 {

namespace {

// One get on a connection of its own.
class Reader {
public:
    Reader(CurlPool &pool, const ExchangeSettings &settings, Exchange &x, std::string &why, gs3_error_code &failure)
        : x_(x), connection_(pool, settings, x, why, failure) {}

    DirectGet run(const granary::Credentials &who) {
        const std::string request = connection_.request_text(who, "");
        if (!connection_.connect() || !connection_.send_all(request.data(), request.size()) || !connection_.read_head())
            return DirectGet::Failed;
        if (x_.status >= 300 && x_.status < 400) return DirectGet::NotServed;
        std::optional<uint64_t> length;
        if (!connection_.answer_length(length)) return DirectGet::Failed;
        const bool chunked = x_.headers.count("transfer-encoding") > 0;
        const bool success = x_.status >= 200 && x_.status < 300;
        if (success && (chunked || !length)) return DirectGet::NotServed;
        if (!success) return outcome(connection_.read_error_body(chunked ? std::nullopt : length));
        return outcome(read_body(*length));
    }

private:
    static DirectGet outcome(bool answered) {
        return answered ? DirectGet::Answered : DirectGet::Failed;
    }

    // Where the next body bytes go: the sink's memory, or a scratch buffer;
    // never more than a callback piece at a time.
    char *landing(size_t &room) {
        if (char *memory = sink_->landing(room)) {
            room = std::min(room, GS3_MAX_CALLBACK_PIECE);
            return memory;
        }
        if (!scratch_) scratch_ = std::make_unique<char[]>(kDirectScratchBytes);
        room = kDirectScratchBytes;
        return scratch_.get();
    }

    bool read_body(uint64_t length) {
        sink_ = static_cast<ScratchSink *>(x_.sink);
        std::string &early = connection_.early();
        uint64_t taken = std::min<uint64_t>(early.size(), length);
        if (taken > 0 && !sink_->take(early.data(), taken))
            return connection_.failed("The write callback aborted the download");
        while (taken < length) {
            size_t room = 0;
            char *into = landing(room);
            room = std::min<uint64_t>(room, length - taken);
            size_t got = 0;
            if (!connection_.receive(into, room, got)) return false;
            if (got == 0) return connection_.ended_early(taken, length);
            if (!sink_->take(into, got)) return connection_.failed("The write callback aborted the download");
            taken += got;
        }
        return true;
    }

    Exchange &x_;
    DirectConnection connection_;
    ScratchSink *sink_ = nullptr;
    std::unique_ptr<char[]> scratch_;
};

}  // namespace

bool direct_get_suits(const ExchangeSettings &settings, const Exchange &x) {
    const auto *sink = dynamic_cast<const ScratchSink *>(x.sink);
    return sink && sink->lands() && std::string_view(x.method) == "GET" && x.answer_length >= kDirectMinBytes &&
           x.amz_headers.empty() && !x.body_text && !x.source && settings.proxy.empty();
}

DirectGet direct_get(CurlPool &pool, const ExchangeSettings &settings, const granary::Credentials &who, Exchange &x,
                     std::string &why, gs3_error_code &failure) {
    Reader reader(pool, settings, x, why, failure);
    const DirectGet outcome = reader.run(who);
    if (outcome == DirectGet::NotServed) {
        x.status = 0;
        x.headers.clear();
        x.body.clear();
    }
    return outcome;
}

}  // namespace gs3
