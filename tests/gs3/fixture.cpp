#include "fixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace gs3test {

::testing::AssertionResult refused(const ErrorResult &reply, int http, const std::string &error) {
    // Passes only for a server answer with exactly this HTTP status and error code, not for an
    // error raised on the client side.
    if (!reply.ok && reply.code == GS3_ERROR_BAD_STATUS_CODE && reply.answered && reply.http == http &&
        reply.error == error)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << http << " " << error << ", got " << reply;
}

::testing::AssertionResult failed(const ErrorResult &reply, gs3_error_code code) {
    // Passes only when the request failed with this code and no answer came from the server.
    if (!reply.ok && reply.code == code && !reply.answered) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected error " << code << " without an answer, got " << reply;
}

namespace {

// Makes a name such as "Suite.Test#3", or "lab#3" outside a test. The counter never resets, so two
// labs in one test still get different names.
std::string next_name() {
    static std::atomic<int> serial{0};
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "lab";
    return name + "#" + std::to_string(++serial);
}

// Read by each Lab constructor; being atomic, it can be set and read from different threads
// without a data race.
std::atomic<Transport> transport_in_use{Transport::Memory};

}  // namespace

void use_transport(Transport transport) {
    transport_in_use = transport;
}

Transport current_transport() {
    return transport_in_use;
}

Lab::Lab(const granary::Settings &settings) : transport_(current_transport()) {
    if (transport_ == Transport::Memory) {
        name_ = next_name();
        appliance_ = granary::Appliance::create(settings);
        EXPECT_TRUE(granary::register_appliance(name_, appliance_));
        endpoint_ = "mem://" + name_;
    } else {
        folder_ = std::make_unique<test_support::TempDir>("gs3-lab");
        // A copy, so the caller's settings keep their own data folder.
        granary::Settings durable = settings;
        durable.data_folder = folder_->path();
        std::string why;
        appliance_ = granary::Appliance::open(durable, why);
        EXPECT_TRUE(appliance_) << why;
        // The server starts only if the appliance opened. Without one, the endpoint falls back to
        // port 1 on loopback, so clients fail to connect rather than get an empty endpoint.
        if (appliance_) server_ = granary::server::HttpServer::start(appliance_, {}, why);
        EXPECT_TRUE(server_) << why;
        endpoint_ = server_ ? server_->endpoint() : "http://127.0.0.1:1";
    }
    EXPECT_TRUE(appliance_->add_user("alice", "AKALICE", "alice-secret"));
    EXPECT_TRUE(appliance_->add_user("bob", "AKBOB", "bob-secret"));
}

Lab::~Lab() {
    // The server goes first so no request reaches the appliance while it is destroyed, and the
    // name is unregistered before the appliance is released. The temporary folder goes last, after
    // the appliance has let go of its files.
    server_.reset();
    if (!name_.empty()) granary::unregister_appliance(name_);
    appliance_.reset();
    folder_.reset();
}

ErrorResult put_bucket(gs3_client *client, const std::string &bucket) {
    RequestPtr request(gs3_init_put_bucket_request(bucket.c_str()));
    return take(gs3_put_bucket_request(client, request.get()));
}

namespace {

struct Reader {
    const std::string *data;
    size_t position = 0;
};

// Copies up to size*count bytes from position and returns 0 once all data is taken, which ends the
// body.
size_t read_piece(void *buffer, size_t size, size_t count, void *user) {
    auto *reader = static_cast<Reader *>(user);
    const size_t n = std::min(size * count, reader->data->size() - reader->position);
    std::memcpy(buffer, reader->data->data() + reader->position, n);
    reader->position += n;
    return n;
}

size_t write_piece(void *buffer, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(static_cast<const char *>(buffer), size * count);
    return size * count;
}

}  // namespace

ErrorResult put_object(gs3_client *client, const std::string &bucket, const std::string &key, const std::string &data,
                       const std::optional<std::string> &job, uint64_t offset,
                       const std::vector<std::pair<std::string, std::string>> &metadata) {
    RequestPtr request(gs3_init_put_object_request(bucket.c_str(), key.c_str(), data.size()));
    // The offset is always sent, 0 by default, even without a job.
    gs3_request_set_offset(request.get(), offset);
    if (job) gs3_request_set_job(request.get(), job->c_str());
    for (const auto &[name, value] : metadata) gs3_request_set_metadata(request.get(), name.c_str(), value.c_str());
    Reader reader{&data};
    // An empty body passes neither reader nor callback.
    return take(gs3_put_object_request(client, request.get(), data.empty() ? nullptr : &reader,
                                       data.empty() ? nullptr : read_piece));
}

ErrorResult get_object(gs3_client *client, const std::string &bucket, const std::string &key, std::string &out,
                       const std::optional<std::string> &job, uint64_t offset, uint64_t length) {
    RequestPtr request(gs3_init_get_object_request(bucket.c_str(), key.c_str(), length));
    gs3_request_set_offset(request.get(), offset);
    if (job) gs3_request_set_job(request.get(), job->c_str());
    return take(gs3_get_object_request(client, request.get(), &out, write_piece));
}

namespace {

// Offers a 1 MiB area for the library to write the body into; landed counts the bytes delivered
// from inside that area.
struct LandingArea {
    std::string *out;
    size_t landed = 0;
    std::vector<char> area = std::vector<char>(1u << 20);
};

void *offer_area(void *user, size_t *capacity) {
    auto &a = *static_cast<LandingArea *>(user);
    *capacity = a.area.size();
    return a.area.data();
}

size_t take_landed(void *buffer, size_t size, size_t count, void *user) {
    auto &a = *static_cast<LandingArea *>(user);
    const auto *bytes = static_cast<const char *>(buffer);
    // The address range tells bytes written straight into the area from bytes delivered out of
    // another buffer; both kinds are appended to out.
    if (bytes >= a.area.data() && bytes < a.area.data() + a.area.size()) a.landed += size * count;
    a.out->append(bytes, size * count);
    return size * count;
}

}  // namespace

ErrorResult get_object_landing(gs3_client *client, const std::string &bucket, const std::string &key, uint64_t length,
                               std::string &out, size_t &landed) {
    RequestPtr request(gs3_init_get_object_request(bucket.c_str(), key.c_str(), length));
    gs3_request_set_landing(request.get(), offer_area);
    LandingArea area{&out};
    ErrorResult result = take(gs3_get_object_request(client, request.get(), &area, take_landed));
    landed = area.landed;
    return result;
}

namespace {

// at is the bytes consumed so far, asked counts offer calls, and in_place counts bytes the library
// read straight from the offered memory.
struct OfferedBody {
    const std::string *data;
    SourcePlan plan;
    size_t at = 0;
    size_t asked = 0;
    size_t in_place = 0;
};

// Every other ask is declined, so that both ways of taking the body are used.
const void *offer_body(void *user, size_t *length) {
    auto &b = *static_cast<OfferedBody *>(user);
    *length = 0;
    // Declines every odd-numbered ask (calls 1, 3, 5 ...) and otherwise offers up to 1 MiB from
    // the current position; nothing is offered once the data is used up.
    if (b.at >= b.data->size() || b.asked++ % 2 == 1) return nullptr;
    *length = std::min<size_t>(1u << 20, b.data->size() - b.at);
    return b.data->data() + b.at;
}

size_t read_offered(void *buffer, size_t size, size_t count, void *user) {
    auto &b = *static_cast<OfferedBody *>(user);
    // abort_at is checked before end_at: reaching abort_at cancels the put, while reaching end_at
    // first ends the body early with fewer bytes than announced.
    if (b.at >= b.plan.abort_at) return GS3_READFUNC_ABORT;
    if (b.at >= b.plan.end_at) return 0;
    const size_t n = std::min(size * count, b.data->size() - b.at);
    const char *from = b.data->data() + b.at;
    // The buffer equals the offered pointer when the library hands back the memory it was offered;
    // the bytes are already in place, so only the count grows.
    if (buffer == from)
        b.in_place += n;
    else
        std::memcpy(buffer, from, n);
    b.at += n;
    return n;
}

}  // namespace

ErrorResult put_object_offered(gs3_client *client, const std::string &bucket, const std::string &key,
                               const std::string &data, size_t &in_place, const SourcePlan &plan) {
    RequestPtr request(gs3_init_put_object_request(bucket.c_str(), key.c_str(), data.size()));
    // Each offered put carries this fixed metadata pair.
    gs3_request_set_metadata(request.get(), "tarvex-modtime", "42");
    gs3_request_set_source(request.get(), offer_body);
    OfferedBody body{&data, plan};
    ErrorResult result = take(gs3_put_object_request(client, request.get(), &body, read_offered));
    in_place = body.in_place;
    return result;
}

ErrorResult delete_object(gs3_client *client, const std::string &bucket, const std::string &key) {
    RequestPtr request(gs3_init_delete_object_request(bucket.c_str(), key.c_str()));
    return take(gs3_delete_object_request(client, request.get()));
}

HeadPtr head(gs3_client *client, const std::string &bucket, const std::string &key, ErrorResult *reply) {
    RequestPtr request(gs3_init_head_object_request(bucket.c_str(), key.c_str()));
    gs3_head_object_response *response = nullptr;
    ErrorResult r = take(gs3_head_object_request(client, request.get(), &response));
    if (reply) *reply = r;
    return HeadPtr(response);
}

// Only the fields set in args are sent; a max_keys of 0 sends no limit.
ListingPtr list(gs3_client *client, const std::string &bucket, const ListArgs &args, ErrorResult *reply) {
    RequestPtr request(gs3_init_get_bucket_request(bucket.c_str()));
    if (args.prefix) gs3_request_set_prefix(request.get(), args.prefix->c_str());
    if (args.delimiter) gs3_request_set_delimiter(request.get(), args.delimiter->c_str());
    if (args.marker) gs3_request_set_marker(request.get(), args.marker->c_str());
    if (args.max_keys) gs3_request_set_max_keys(request.get(), args.max_keys);
    gs3_list_bucket_result_response *response = nullptr;
    ErrorResult r = take(gs3_get_bucket_request(client, request.get(), &response));
    if (reply) *reply = r;
    return ListingPtr(response);
}

// A null page gives an empty list.
std::vector<std::string> keys_of(const gs3_list_bucket_result_response *page) {
    std::vector<std::string> keys;
    for (size_t i = 0; page && i < page->num_objects; ++i) keys.push_back(text(page->objects[i]->key));
    return keys;
}

std::vector<std::string> prefixes_of(const gs3_list_bucket_result_response *page) {
    std::vector<std::string> prefixes;
    for (size_t i = 0; page && i < page->num_common_prefixes; ++i) prefixes.push_back(text(page->common_prefixes[i]));
    return prefixes;
}

// Each entry gets the bucket, name, offset and length from its Want; the calloc'd list is owned by
// the returned BulkPtr.
BulkPtr bulk_list(const std::string &bucket, const std::vector<Want> &wants) {
    auto *list = static_cast<gs3_bulk_object_list_response *>(std::calloc(1, sizeof(gs3_bulk_object_list_response)));
    list->objects =
        static_cast<gs3_bulk_object_response **>(std::calloc(wants.size(), sizeof(gs3_bulk_object_response *)));
    list->num_objects = wants.size();
    for (size_t i = 0; i < wants.size(); ++i) {
        auto *object = static_cast<gs3_bulk_object_response *>(std::calloc(1, sizeof(gs3_bulk_object_response)));
        object->bucket = gs3_str_init(bucket.c_str());
        object->name = gs3_str_init(wants[i].name.c_str());
        object->offset = wants[i].offset;
        object->length = wants[i].length;
        list->objects[i] = object;
    }
    return BulkPtr(list);
}

JobPtr start_put_job(gs3_client *client, const std::string &bucket, const std::vector<Want> &wants, ErrorResult *reply,
                     const char *name) {
    // objects stays alive until the function returns, beyond the request that refers to it.
    BulkPtr objects = bulk_list(bucket, wants);
    RequestPtr request(gs3_init_put_bulk_job_granary_request(bucket.c_str(), objects.get()));
    if (name) gs3_request_set_name(request.get(), name);
    gs3_master_object_list_response *response = nullptr;
    ErrorResult r = take(gs3_put_bulk_job_granary_request(client, request.get(), &response));
    if (reply) *reply = r;
    return JobPtr(response);
}

JobPtr start_get_job(gs3_client *client, const std::string &bucket, const std::vector<Want> &wants, ErrorResult *reply,
                     const char *name, bool in_order) {
    BulkPtr objects = bulk_list(bucket, wants);
    RequestPtr request(gs3_init_get_bulk_job_granary_request(bucket.c_str(), objects.get()));
    if (name) gs3_request_set_name(request.get(), name);
    // Asks the server to hand out chunks in order.
    if (in_order)
        gs3_request_set_chunk_client_processing_order_guarantee_gs3_job_chunk_client_processing_order_guarantee(
            request.get(), GS3_JOB_CHUNK_CLIENT_PROCESSING_ORDER_GUARANTEE_IN_ORDER);
    gs3_master_object_list_response *response = nullptr;
    ErrorResult r = take(gs3_get_bulk_job_granary_request(client, request.get(), &response));
    if (reply) *reply = r;
    return JobPtr(response);
}

JobPtr ready_chunks(gs3_client *client, const std::string &job_id, ErrorResult *reply) {
    RequestPtr request(gs3_init_get_job_chunks_ready_for_client_processing_granary_request(job_id.c_str()));
    gs3_master_object_list_response *response = nullptr;
    ErrorResult r =
        take(gs3_get_job_chunks_ready_for_client_processing_granary_request(client, request.get(), &response));
    if (reply) *reply = r;
    return JobPtr(response);
}

JobPtr describe_job(gs3_client *client, const std::string &job_id, ErrorResult *reply) {
    RequestPtr request(gs3_init_get_job_granary_request(job_id.c_str()));
    gs3_master_object_list_response *response = nullptr;
    ErrorResult r = take(gs3_get_job_granary_request(client, request.get(), &response));
    if (reply) *reply = r;
    return JobPtr(response);
}

ErrorResult cancel_job(gs3_client *client, const std::string &job_id) {
    RequestPtr request(gs3_init_cancel_job_granary_request(job_id.c_str()));
    return take(gs3_cancel_job_granary_request(client, request.get()));
}

std::ostream &operator<<(std::ostream &out, const Blob &blob) {
    return out << "{" << blob.name << " @" << blob.offset << "+" << blob.length << " chunk " << blob.chunk << "}";
}

// Flattens the job into its blobs, chunk by chunk, and tags each blob with its chunk number; a
// null job gives an empty list.
std::vector<Blob> blobs_of(const gs3_master_object_list_response *job) {
    std::vector<Blob> blobs;
    for (size_t c = 0; job && c < job->num_objects; ++c) {
        const gs3_objects_response *chunk = job->objects[c];
        for (size_t b = 0; b < chunk->num_objects; ++b) {
            const gs3_bulk_object_response *blob = chunk->objects[b];
            blobs.push_back({text(blob->name), blob->offset, blob->length, chunk->chunk_number});
        }
    }
    return blobs;
}

}  // namespace gs3test
