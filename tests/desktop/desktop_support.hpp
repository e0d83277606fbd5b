#pragma once
// Helpers of the desktop tests: ports held busy, small local servers, reading files.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop/launcher.hpp"

namespace qv::desktop::testing {

// A socket bound and listening on 127.0.0.1:port, as another program would hold it.
class BusyPort {
public:
    explicit BusyPort(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    }
    ~BusyPort() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The first port of `count` consecutive free ports, picked at random in a
// high range so that tests running side by side rarely meet.
inline int free_port_block(int count) {
    std::mt19937 rng(std::random_device{}());
    // Below the kernel's ephemeral range (32768+), so ports handed to other
    // tests running at the same time never land in the block.
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (;;) {
        int base = pick(rng);
        bool all = true;
        for (int p = base; p < base + count && all; ++p) all = is_port_available(p);
        if (all) return base;
    }
}

// An HTTP server on 127.0.0.1:port answering every request with `status`
// (0: no routes at all, so httplib answers 404).
class StatusServer {
public:
    StatusServer(int port, int status) {
        if (status)
            server_.Get(".*", [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
        ok_ = server_.bind_to_port("127.0.0.1", port);
        if (ok_) {
            thread_ = std::thread([this] { server_.listen_after_bind(); });
            for (int i = 0; i < 500 && !server_.is_running(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~StatusServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return ok_; }

private:
    httplib::Server server_;
    std::thread thread_;
    bool ok_ = false;
};

// Polls `done` every 50 ms for at most `limit`; true once it holds.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

}  // namespace qv::desktop::testing

#include <dlfcn.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace qv::desktop::testing {

// An 8-bit RGBA PNG read back (enough for the images this program writes).
struct Rgba {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // row by row, 4 bytes a pixel
    const uint8_t* at(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

inline std::optional<Rgba> read_rgba_png(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string data = ss.str();
    auto be32 = [&](std::size_t i) {
        return (uint32_t(uint8_t(data[i])) << 24) | (uint32_t(uint8_t(data[i + 1])) << 16) |
               (uint32_t(uint8_t(data[i + 2])) << 8) | uint32_t(uint8_t(data[i + 3]));
    };
    if (data.size() < 33 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || data.compare(12, 4, "IHDR") != 0)
        return std::nullopt;
    Rgba img;
    img.width = static_cast<int>(be32(16));
    img.height = static_cast<int>(be32(20));
    if (data[24] != 8 || data[25] != 6 || data[28] != 0) return std::nullopt;  // 8-bit RGBA, not interlaced
    std::string idat;
    for (std::size_t pos = 8; pos + 8 <= data.size();) {
        const uint32_t len = be32(pos);
        if (data.compare(pos + 4, 4, "IDAT") == 0) idat += data.substr(pos + 8, len);
        pos += 12 + len;
    }
    // zlib comes with the HTTP library; the tests do not link it themselves.
    void* z = ::dlopen("libz.so.1", RTLD_NOW);
    if (!z) return std::nullopt;
    using Uncompress = int (*)(unsigned char*, unsigned long*, const unsigned char*, unsigned long);
    auto uncompress = reinterpret_cast<Uncompress>(::dlsym(z, "uncompress"));
    const std::size_t stride = static_cast<std::size_t>(img.width) * 4;
    std::vector<uint8_t> raw((stride + 1) * img.height);
    unsigned long raw_len = raw.size();
    if (!uncompress ||
        uncompress(raw.data(), &raw_len, reinterpret_cast<const unsigned char*>(idat.data()), idat.size()) != 0 ||
        raw_len != raw.size())
        return std::nullopt;
    img.pixels.assign(stride * img.height, 0);
    for (int y = 0; y < img.height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t* line = &raw[y * (stride + 1) + 1];
        uint8_t* cur = &img.pixels[y * stride];
        const uint8_t* prev = y ? &img.pixels[(y - 1) * stride] : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            const int a = x >= 4 ? cur[x - 4] : 0, b = prev ? prev[x] : 0, c = (prev && x >= 4) ? prev[x - 4] : 0;
            int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int paeth = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            const int add = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : filter == 4 ? paeth : 0;
            cur[x] = static_cast<uint8_t>(line[x] + add);
        }
    }
    return img;
}

}  // namespace qv::desktop::testing
