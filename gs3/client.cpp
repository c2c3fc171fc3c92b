// Credentials, clients, the log hook, the mem:// hook and the choice of transport.
#include "gs3_mem.h"
#include "internal.h"

namespace {
// Endpoints with this prefix are served by the resolver given to set_mem_resolver instead of over
// a network.
constexpr char kMemScheme[] = "mem://";
}  // namespace

gs3_creds *gs3_create_creds(const char *access_id, const char *secret_key) {
    if (!access_id || !secret_key) return nullptr;
    // calloc leaves both members null until each copy is made, so the early free sees only what
    // was set.
    auto *creds = static_cast<gs3_creds *>(std::calloc(1, sizeof(gs3_creds)));
    if (!creds) return nullptr;
    creds->access_id = gs3_str_init(access_id);
    creds->secret_key = gs3_str_init(secret_key);
    if (!creds->access_id || !creds->secret_key) {
        gs3_creds_free(creds);
        return nullptr;
    }
    return creds;
}

void gs3_creds_free(gs3_creds *creds) {
    if (!creds) return;
    gs3_str_free(creds->access_id);
    gs3_str_free(creds->secret_key);
    std::free(creds);
}

gs3_client *gs3_create_client(const char *endpoint, gs3_creds *creds) {
    if (!endpoint || !creds) return nullptr;
    auto *client = static_cast<gs3_client *>(std::calloc(1, sizeof(gs3_client)));
    if (!client) return nullptr;
    client->endpoint = gs3_str_init(endpoint);
    client->num_redirects = 5;
    // The client keeps the caller's creds pointer and gs3_client_free does not free it, so creds
    // must outlive the client.
    client->creds = creds;
    // An allocation failure throws; catching it keeps the exception inside the library, and the
    // null impl takes the shared failure path below.
    try {
        client->impl = new gs3::ClientState;
    } catch (...) {
        client->impl = nullptr;
    }
    if (!client->endpoint || !client->impl) {
        gs3_client_free(client);
        return nullptr;
    }
    return client;
}

void gs3_client_free(gs3_client *client) {
    if (!client) return;
    gs3_str_free(client->endpoint);
    gs3_str_free(client->proxy);
    delete static_cast<gs3::ClientState *>(client->impl);
    std::free(client);
}

void gs3_client_register_logging(gs3_client *client, gs3_log_lvl level, gs3_log_callback callback, void *user_data) {
    if (!client || !client->impl) return;
    auto *state = static_cast<gs3::ClientState *>(client->impl);
    // All three settings change under one lock, so a reader holding log_mutex sees level, callback
    // and user data from a single call.
    tarvex::MutexLock lock(state->log_mutex);
    state->log_level = level;
    state->log_callback = callback;
    state->log_user_data = user_data;
}

void gs3_client_set_num_redirects(gs3_client *client, uint64_t num_redirects) {
    if (!client) return;
    // An atomic store with no ordering against other memory.
    __atomic_store_n(&client->num_redirects, num_redirects, __ATOMIC_RELAXED);
}

void gs3_client_set_timeouts(gs3_client *client, uint32_t stall_seconds, uint32_t request_seconds) {
    if (!client || !client->impl) return;
    auto *state = static_cast<gs3::ClientState *>(client->impl);
    state->stall_timeout = stall_seconds;
    state->request_timeout = request_seconds;
}

namespace gs3 {

namespace {

// The process's one mem:// resolver.
struct MemHook {
    tarvex::Mutex mutex;
    MemResolver resolver GUARDED_BY(mutex);
};

MemHook &mem_hook() {
    static MemHook hook;
    return hook;
}

std::shared_ptr<granary::Service> mem_service(const std::string &endpoint, std::string &why) {
    std::string name = endpoint.substr(std::char_traits<char>::length(kMemScheme));
    while (!name.empty() && name.back() == '/') name.pop_back();
    MemResolver resolver;
    {
        MemHook &hook = mem_hook();
        tarvex::MutexLock lock(hook.mutex);
        // The resolver is copied under the lock and called after release, so a resolver may call
        // set_mem_resolver itself, and a concurrent replacement does not affect this call.
        resolver = hook.resolver;
    }
    std::shared_ptr<granary::Service> service = resolver ? resolver(name) : nullptr;
    // No registered resolver and a resolver that returns null give the same message.
    if (!service) why = "No service is registered in this process under " + endpoint;
    return service;
}

}  // namespace

void set_mem_resolver(MemResolver resolver) {
    MemHook &hook = mem_hook();
    tarvex::MutexLock lock(hook.mutex);
    hook.resolver = std::move(resolver);
}

std::shared_ptr<granary::Service> resolve(const gs3_client &client, const gs3_request &request, std::string &why) {
    const std::string endpoint = client.endpoint->value;
    if (endpoint.compare(0, 7, "http://") == 0 || endpoint.compare(0, 8, "https://") == 0)
        return http_transport(client, request, why);
    if (endpoint.compare(0, std::char_traits<char>::length(kMemScheme), kMemScheme) == 0)
        return mem_service(endpoint, why);
    why = "Unsupported endpoint (mem://, http:// and https:// are available): " + endpoint;
    return nullptr;
}

}  // namespace gs3
