// A large put sent past libcurl's upload buffer (direct_put.h). libcurl pulls
// every body byte into its buffer before it sends it, which for object data is
// one copy more than the bytes need: here the body is sent from the source's
// own memory, piece by piece, and each piece is handed to the source's read
// once it is out, so that the source may reuse the memory only then.
#include "direct_put.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "direct_connection.h"

namespace gs3 {

namespace {

// One put on a connection of its own.
class Writer {
public:
    Writer(CurlPool &pool, const ExchangeSettings &settings, Exchange &x, std::string &why, gs3_error_code &failure)
        : x_(x), why_(why), connection_(pool, settings, x, why, failure) {}

    bool run(const granary::Credentials &who) {
        source_ = static_cast<OfferingSource *>(x_.source);
        // A body whose first piece fails never reaches the appliance.
        if (!next_piece()) return false;
        const std::string request =
            connection_.request_text(who, "Content-Length: " + std::to_string(x_.body_length) + "\r\n");
        if (!connection_.connect() || !connection_.send_all(request.data(), request.size())) return false;
        bool answered = false;
        if (!send_body(answered)) {
            if (source_failed_) return false;
            // The appliance may have answered and closed while the body went out.
            const std::string why = why_;
            if (connection_.read_head()) return read_answer_body();
            why_ = why;
            return false;
        }
        if (!connection_.read_head()) return false;
        if (answered && x_.status < 300)
            return connection_.failed("The appliance answered before the body was all sent");
        return read_answer_body();
    }

private:
    // The next piece of the body into piece_/piece_size_: the source's own
    // memory, or the scratch buffer filled through its read.
    bool next_piece() {
        const uint64_t left = x_.body_length - sent_;
        size_t offered = 0;
        if (const char *memory = source_->offer(offered)) {
            piece_ = memory;
            piece_size_ = std::min<uint64_t>({offered, GS3_MAX_CALLBACK_PIECE, left});
            offered_ = true;
            return true;
        }
        if (!scratch_) scratch_ = std::make_unique<char[]>(kDirectScratchBytes);
        const std::optional<size_t> got = source_->read(scratch_.get(), std::min<uint64_t>(kDirectScratchBytes, left));
        if (!got || *got == 0) return source_failed(got ? body_ended() : "The read callback aborted the upload");
        piece_ = scratch_.get();
        piece_size_ = *got;
        offered_ = false;
        return true;
    }

    bool source_failed(std::string why) {
        source_failed_ = true;
        return connection_.failed(std::move(why));
    }

    std::string body_ended() const {
        return "The body ended after " + std::to_string(sent_) + " of " + std::to_string(x_.body_length) + " bytes";
    }

    // An offered piece, once out, goes to the source's read where it lies.
    bool hand_back() {
        if (!offered_) return true;
        const std::optional<size_t> got = source_->read(const_cast<char *>(piece_), piece_size_);
        if (!got) return source_failed("The read callback aborted the upload");
        if (*got == 0) return source_failed(body_ended());
        if (*got != piece_size_) return source_failed("The read callback took other than the bytes sent");
        return true;
    }

    // False when the body failed; `answered` when the answer came before the
    // body was all out (then nothing more is sent).
    bool send_body(bool &answered) {
        for (;;) {
            for (size_t at = 0; at < piece_size_;) {
                size_t sent = 0;
                if (!connection_.send_some(piece_ + at, piece_size_ - at, sent, answered)) return false;
                if (answered) return true;
                at += sent;
            }
            if (!hand_back()) return false;
            sent_ += piece_size_;
            if (sent_ == x_.body_length) return true;
            if (!next_piece()) return false;
        }
    }

    // The answer's body into x.body, within the limit for error bodies; one
    // without a Content-Length, or in chunks, lasts until the close.
    bool read_answer_body() {
        std::optional<uint64_t> length;
        if (!connection_.answer_length(length)) return false;
        if (x_.headers.count("transfer-encoding") > 0) length.reset();
        return connection_.read_error_body(length);
    }

    Exchange &x_;
    std::string &why_;
    DirectConnection connection_;
    OfferingSource *source_ = nullptr;
    uint64_t sent_ = 0;
    const char *piece_ = nullptr;
    size_t piece_size_ = 0;
    bool offered_ = false;
    bool source_failed_ = false;  // the body failed on the source's side, not the connection's
    std::unique_ptr<char[]> scratch_;
};

}  // namespace

bool direct_put_suits(const ExchangeSettings &settings, const Exchange &x) {
    const auto *source = dynamic_cast<const OfferingSource *>(x.source);
    if (!source || !source->offers() || std::string_view(x.method) != "PUT" || x.body_length < kDirectMinBytes ||
        x.body_text || x.sink || !settings.proxy.empty())
        return false;
    // Metadata that would break the request's lines goes the usual way, which refuses it.
    return std::none_of(x.amz_headers.begin(), x.amz_headers.end(), [](const auto &header) {
        return header.first.find_first_of("\r\n:") != std::string::npos ||
               header.second.find_first_of("\r\n") != std::string::npos;
    });
}

bool direct_put(CurlPool &pool, const ExchangeSettings &settings, const granary::Credentials &who, Exchange &x,
                std::string &why, gs3_error_code &failure) {
    Writer writer(pool, settings, x, why, failure);
    return writer.run(who);
}

}  // namespace gs3
