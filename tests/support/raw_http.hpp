#pragma once
// Raw HTTP over a loopback socket, for requests a client library will not
// send (no Host, a missing or broken Content-Length, a body that never comes).
#include <chrono>
#include <string>

namespace qv::testing {

class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& bytes);
    // Everything the server sends until it closes the connection, a complete
    // answer has arrived (its head and Content-Length bytes), or `timeout` passes.
    std::string receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool connected() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Sends `request` on a fresh connection and returns the answer.
std::string raw_exchange(int port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
// The status code of an answer's first line, or 0.
int raw_status(const std::string& answer);

}  // namespace qv::testing
