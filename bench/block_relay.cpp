// A TCP relay built the way our download path must be built: each direction's
// bytes are received into blocks by one thread and sent by another, with at
// most a few blocks in flight. socat moves every byte on one thread, so its
// data never leaves one core's cache; a plug-in's worker receives from the
// appliance and the server's session thread sends to the client. This relay
// is the anchor for what that hand-over alone costs.
//
//   block_relay LISTEN_PORT TARGET_PORT [BLOCK_BYTES] [BLOCKS]
//
// Listens on 127.0.0.1:LISTEN_PORT, prints "relaying" once it does, and serves
// every connection against 127.0.0.1:TARGET_PORT until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

size_t block_bytes = 1 << 20;
size_t blocks_in_flight = 4;

struct Block {
    std::vector<char> bytes;
    size_t length = 0;  // 0: the end of the direction
};

// The blocks of one direction: free ones for the receiver, filled ones for the sender.
class Pipe {
public:
    Pipe() {
        for (size_t i = 0; i < blocks_in_flight; ++i) free_.push_back(new Block{std::vector<char>(block_bytes), 0});
    }
    ~Pipe() {
        for (Block *block : free_) delete block;
        for (Block *block : filled_) delete block;
    }
    Block *take_free() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !free_.empty(); });
        Block *block = free_.front();
        free_.pop_front();
        return block;
    }
    void give_filled(Block *block) {
        std::lock_guard lock(mutex_);
        filled_.push_back(block);
        ready_.notify_all();
    }
    Block *take_filled() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !filled_.empty(); });
        Block *block = filled_.front();
        filled_.pop_front();
        return block;
    }
    void give_free(Block *block) {
        std::lock_guard lock(mutex_);
        free_.push_back(block);
        ready_.notify_all();
    }

private:
    std::mutex mutex_;  // guards free_ and filled_
    std::condition_variable ready_;
    std::deque<Block *> free_;
    std::deque<Block *> filled_;
};

// Fills a block until it is full or nothing more has come for now, as a
// plug-in hands a block over when it is full or its piece of data ended.
void receive(int from, Pipe &pipe) {
    for (;;) {
        Block *block = pipe.take_free();
        block->length = 0;
        ssize_t got = recv(from, block->bytes.data(), block->bytes.size(), 0);
        while (got > 0) {
            block->length += static_cast<size_t>(got);
            if (block->length == block->bytes.size()) break;
            got = recv(from, block->bytes.data() + block->length, block->bytes.size() - block->length, MSG_DONTWAIT);
        }
        const bool end = block->length == 0;
        pipe.give_filled(block);
        if (end) return;
    }
}

void send_blocks(int to, Pipe &pipe) {
    for (;;) {
        Block *block = pipe.take_filled();
        const size_t length = block->length;
        for (size_t sent = 0; sent < length;) {
            const ssize_t put = send(to, block->bytes.data() + sent, length - sent, MSG_NOSIGNAL);
            if (put <= 0) break;
            sent += static_cast<size_t>(put);
        }
        pipe.give_free(block);
        if (length == 0) {
            shutdown(to, SHUT_WR);
            return;
        }
    }
}

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

void serve(int client, int target_port) {
    const int target = connect_to(target_port);
    if (target < 0) {
        close(client);
        return;
    }
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Pipe up, down;
    std::thread threads[] = {std::thread(receive, client, std::ref(up)), std::thread(send_blocks, target, std::ref(up)),
                             std::thread(receive, target, std::ref(down)),
                             std::thread(send_blocks, client, std::ref(down))};
    for (std::thread &thread : threads) thread.join();
    close(client);
    close(target);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: block_relay LISTEN_PORT TARGET_PORT [BLOCK_BYTES] [BLOCKS]\n");
        return 2;
    }
    const int listen_port = std::atoi(argv[1]);
    const int target_port = std::atoi(argv[2]);
    if (argc > 3) block_bytes = std::strtoull(argv[3], nullptr, 10);
    if (argc > 4) blocks_in_flight = std::strtoull(argv[4], nullptr, 10);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(listen_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        std::perror("block_relay: listen");
        return 1;
    }
    std::printf("relaying\n");
    std::fflush(stdout);
    for (;;) {
        const int client = accept(listener, nullptr, nullptr);
        if (client >= 0) std::thread(serve, client, target_port).detach();
    }
}
