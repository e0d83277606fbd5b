/*
 * Speaks HTTP byte for byte over a loopback TCP socket, with no check on what is sent. A failed
 * connect leaves fd_ at -1, which send() reports as false and receive() as an empty string.
 * raw_exchange() chains connect, send and receive, and raw_status() reads the code from the text
 * that comes back.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace qv::testing {

RawConnection::RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        // Keeps the destructor from closing the same descriptor twice.
        fd_ = -1;
    }
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return; a SIGPIPE would end the test process.
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

namespace {
// Whether `data` holds a whole answer: its head and as many body bytes as it declares.
bool complete(const std::string& data) {
    const auto head_end = data.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const std::string head = data.substr(0, head_end);
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
        const auto at = head.find(name);
        if (at != std::string::npos) length = std::strtoul(head.c_str() + at + std::string(name).size(), nullptr, 10);
    }
    // A 40-byte head declaring 5 body bytes needs 40 + 4 + 5 = 49 bytes, the 4 being the blank
    // line. Without a declared length the answer counts as complete once its head has ended.
    return data.size() >= head_end + 4 + length;
}
}  // namespace

std::string RawConnection::receive(std::chrono::milliseconds timeout) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (fd_ >= 0 && !complete(out)) {
        // Worked out anew each round, so a server that drips bytes cannot stretch the wait beyond
        // the timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string raw_exchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
    RawConnection c(port);
    if (!c.send(request)) return {};
    return c.receive(timeout);
}

int raw_status(const std::string& answer) {
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    // In "HTTP/1.1 404" the code starts at index 9 and ends at length 12, the minimum checked
    // above.
    return std::atoi(answer.c_str() + 9);
}

}  // namespace qv::testing
