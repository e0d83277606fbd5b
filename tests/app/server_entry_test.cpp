/*
 * Starts the real server binary as a child process and judges it from outside, by its HTTP
 * answers, its files and its exit status. A free port is probed first and passed on the command
 * line; the child inherits this process's environment. One test polls until the server is healthy
 * and then stops it with a signal, the other occupies the port beforehand and expects the child to
 * give up by itself. Each child that exits is collected with waitpid, which also yields the status
 * to check.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support/test_env.hpp"

extern char** environ;

namespace {

// Lets the kernel choose a loopback port by binding to port 0, then reads the choice back. The
// port is released on return, so it is only probably free; the caller must be ready to try again.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    // The port is in network byte order and has to be converted before it is printed as a number.
    return ntohs(addr.sin_port);
}

// The server program as an installation runs it: started from another
// folder, configured through config.yaml, stopped by SIGTERM.
TEST(ServerEntry, ServesFromAnyFolderAndStopsCleanlyOnSigterm) {
    qv::testing::IsolatedHome home;
    qv::testing::write_file(home.home() / ".quorvella" / "config.yaml", "database:\n  type: sqlite\n");
    // Another test may take the probed port first; then the server exits and
    // we try the next one.
    pid_t pid = 0;
    int port = 0;
    std::optional<httplib::Result> res;
    for (int attempt = 0; attempt < 5 && !res; ++attempt) {
        port = free_port();
        std::string exe = std::string(QV_BINARY_DIR) + "/quorvella-server";
        std::string port_text = std::to_string(port);
        // posix_spawn wants mutable char pointers and a null at the end; exe and port_text must
        // stay alive until the call returns.
        char* argv[] = {exe.data(), const_cast<char*>("--port"), port_text.data(), nullptr};
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        // Up to 100 probes with 50 ms between them, so about 5 seconds of pauses plus the time the
        // requests take.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs and its pid once it has exited,
            // so a dead server ends the polling early and the outer loop takes another port.
            if (waitpid(pid, &status, WNOHANG) == pid) break;  // could not bind
            httplib::Client probe("127.0.0.1", port);
            probe.set_connection_timeout(1);
            probe.set_read_timeout(2);
            if (auto r = probe.Get("/health"); r && r->status == 200) {
                res.emplace(std::move(r));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(res && *res) << "server did not answer";
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5);
    EXPECT_NE((*res)->body.find(R"("database":{"status":"connected","type":"sqlite"})"), std::string::npos)
        << (*res)->body;
    EXPECT_EQ(client.Get("/static/css/app.css")->status, 200);  // found from the program's base folder, not the cwd
    EXPECT_TRUE(std::filesystem::exists(home.home() / "Documents/Quorvella/quorvella.db"));

    auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // The blocking waitpid has returned by now, so this measures the whole shutdown.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServerEntry, BusyPortIsAClearError) {
    qv::testing::IsolatedHome home;
    httplib::Server holder;
    int port = holder.bind_to_any_port("127.0.0.1");
    std::thread listening([&] { holder.listen_after_bind(); });
    while (!holder.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string exe = std::string(QV_BINARY_DIR) + "/quorvella-server";
    std::string port_text = std::to_string(port);
    char* argv[] = {exe.data(), const_cast<char*>("--port"), port_text.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    // Blocks until the child ends: no signal is sent, so the server has to exit on its own when
    // the port is taken.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // listen_after_bind returns only once the server is stopped, so the join has to come after
    // this.
    holder.stop();
    listening.join();
}

}  // namespace
