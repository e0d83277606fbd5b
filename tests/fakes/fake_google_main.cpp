// quorvella-fake-google: the fake Google as a program of its own, for tests
// that run the real server process (the browser tests). It listens on a free
// loopback port, prints "PORT <n>" on a line of its own, and serves until its
// standard input is closed.
//
//   quorvella-fake-google [--user EMAIL] [--name NAME] [--messages N]
//
// --user/--name: who signs in on the consent page; --messages: that many
// messages in the user's mailbox.
#include <iostream>
#include <string>

#include "fakes/fake_google.hpp"

int main(int argc, char** argv) {
    std::string user = "user@example.com", name = "Example User";
    int messages = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--user")
            user = value;
        else if (key == "--name")
            name = value;
        else if (key == "--messages")
            messages = std::stoi(value);
    }
    qv::testing::FakeGoogle google;
    google.sign_in_as(user, name);
    if (messages > 0) google.add_messages(user, messages);
    std::cout << "PORT " << google.service().port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {}
    return 0;
}
