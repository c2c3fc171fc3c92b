#include "tls_resumption.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace tarvex::server {

namespace {

constexpr size_t kEntries = 512;
constexpr size_t kMaxUser = 256;
constexpr size_t kMaxHost = 64;
// A session with a client certificate carries it; larger ones are not shared.
constexpr size_t kMaxSession = 6 * 1024;
// How long a data connection's handshake waits for the login of the control
// connection whose session it resumes (a slow password hash takes a second).
constexpr std::chrono::seconds kBindingWait{3};

struct Entry {
    uint64_t owner;  // the session process that issued it (a random token, not a pid: pids come back)
    int64_t stored;  // seconds since the epoch; the oldest entry goes first when the table is full
    unsigned id_length;
    unsigned char id[SSL_MAX_SSL_SESSION_ID_LENGTH];
    char user[kMaxUser];  // empty until its control connection logged in
    char host[kMaxHost];
    unsigned length;
    unsigned char session[kMaxSession];
};

struct Table {
    // Shared by the processes; robust, so that one that dies holding it blocks no other.
    pthread_mutex_t mutex;  // guards entries
    Entry entries[kEntries];
};

Table *table = nullptr;  // made by the listener, inherited by every session process

// This session process's side; the callbacks run on its session and transfer threads.
std::mutex process_mutex;  // guards the fields below
uint64_t process_owner = 0;
std::string process_user;
std::string process_host;

int control_index = -1;  // SSL ex_data: set on control connections

class TableLock {
public:
    TableLock() {
        if (pthread_mutex_lock(&table->mutex) == EOWNERDEAD) {
            pthread_mutex_consistent(&table->mutex);
        }
    }
    ~TableLock() {
        pthread_mutex_unlock(&table->mutex);
    }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// Process mutex held.
uint64_t owner_locked() {
    while (process_owner == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char *>(&process_owner), sizeof(process_owner)) != 1) {
            process_owner = (static_cast<uint64_t>(time(nullptr)) << 20) ^ reinterpret_cast<uintptr_t>(&process_owner);
        }
    }
    return process_owner;
}

void copy_text(char *to, size_t size, const std::string &from) {
    std::memset(to, 0, size);
    std::memcpy(to, from.data(), std::min(from.size(), size - 1));
}

Entry *slot_for_locked(const unsigned char *id, unsigned length) {
    Entry *oldest = &table->entries[0];
    for (Entry &entry : table->entries) {
        if (entry.id_length == length && std::memcmp(entry.id, id, length) == 0) {
            return &entry;
        }
        if (entry.stored < oldest->stored) {
            oldest = &entry;
        }
    }
    return oldest;
}

int on_new_session(SSL *ssl, SSL_SESSION *session) {
    if (!table || !SSL_get_ex_data(ssl, control_index)) {
        return 0;  // data connections issue nothing to share
    }
    unsigned id_length = 0;
    const unsigned char *id = SSL_SESSION_get_id(session, &id_length);
    const int length = i2d_SSL_SESSION(session, nullptr);
    if (id_length == 0 || id_length > SSL_MAX_SSL_SESSION_ID_LENGTH || length <= 0 ||
        static_cast<size_t>(length) > kMaxSession) {
        return 0;
    }
    std::lock_guard process(process_mutex);
    const uint64_t owner = owner_locked();
    TableLock lock;
    Entry &entry = *slot_for_locked(id, id_length);
    std::memset(&entry, 0, sizeof(entry));
    entry.owner = owner;
    entry.stored = time(nullptr);
    entry.id_length = id_length;
    std::memcpy(entry.id, id, id_length);
    // Issued after the login (a later ticket): bound at once.
    copy_text(entry.user, sizeof(entry.user), process_user);
    copy_text(entry.host, sizeof(entry.host), process_host);
    unsigned char *out = entry.session;
    entry.length = static_cast<unsigned>(i2d_SSL_SESSION(session, &out));
    return 0;  // the session stays with OpenSSL: nothing here keeps a reference
}

enum class Lookup { Found, Refused, Unbound };

// Table lock held: the session `id` as this process may resume it.
Lookup look_up_locked(const unsigned char *id, unsigned id_length, const std::string &user, const std::string &host,
                      SSL_SESSION *&session) {
    for (const Entry &entry : table->entries) {
        if (entry.id_length != id_length || std::memcmp(entry.id, id, id_length) != 0) {
            continue;
        }
        if (entry.user[0] == '\0') {
            return Lookup::Unbound;
        }
        if (user != entry.user || host != entry.host) {
            return Lookup::Refused;
        }
        const unsigned char *in = entry.session;
        session = d2i_SSL_SESSION(nullptr, &in, entry.length);
        return session ? Lookup::Found : Lookup::Refused;
    }
    return Lookup::Refused;
}

SSL_SESSION *on_get_session(SSL *, const unsigned char *id, int id_length, int *copy) {
    *copy = 0;
    if (!table || id_length <= 0 || id_length > SSL_MAX_SSL_SESSION_ID_LENGTH) {
        return nullptr;
    }
    std::string user;
    std::string host;
    {
        std::lock_guard process(process_mutex);
        user = process_user;
        host = process_host;
    }
    if (user.empty() || user.size() >= kMaxUser || host.size() >= kMaxHost) {
        return nullptr;  // before the login nothing of another connection is resumed
    }
    // A client that opens control connections at once may resume the session
    // of one whose login is still under way: it gets a moment to finish.
    const auto deadline = std::chrono::steady_clock::now() + kBindingWait;
    for (;;) {
        SSL_SESSION *session = nullptr;
        Lookup found = Lookup::Refused;
        {
            TableLock lock;
            found = look_up_locked(id, static_cast<unsigned>(id_length), user, host, session);
        }
        if (found != Lookup::Unbound) {
            return session;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool tls_resumption_init() {
    if (table) {
        return true;
    }
    void *memory = mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    auto *made = static_cast<Table *>(memory);  // zero-filled: every entry empty
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const bool ready = pthread_mutex_init(&made->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!ready) {
        munmap(memory, sizeof(Table));
        return false;
    }
    table = made;
    return true;
}

void tls_resumption_attach(SSL_CTX *context) {
    if (!table) {
        return;
    }
    if (control_index < 0) {
        control_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    }
    SSL_CTX_sess_set_new_cb(context, on_new_session);
    SSL_CTX_sess_set_get_cb(context, on_get_session);
}

void tls_resumption_mark_control(SSL *ssl) {
    if (table && control_index >= 0) {
        SSL_set_ex_data(ssl, control_index, ssl);
    }
}

void tls_resumption_logged_in(const std::string &user, const std::string &host) {
    std::lock_guard process(process_mutex);
    process_user = user;
    process_host = host;
    if (!table || user.size() >= kMaxUser || host.size() >= kMaxHost) {
        return;
    }
    const uint64_t owner = owner_locked();
    TableLock lock;
    for (Entry &entry : table->entries) {
        if (entry.id_length > 0 && entry.owner == owner) {
            copy_text(entry.user, sizeof(entry.user), user);
            copy_text(entry.host, sizeof(entry.host), host);
        }
    }
}

}  // namespace tarvex::server
