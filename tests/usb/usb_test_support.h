// The USB path seen from outside: zuvo-device in a temporary state directory and zuvo-usb-host plugged into
// its USB socket, driven through the computer's control socket and watched through both programs' output.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process_test_support.h"

namespace usbtest {

using processtest::Process;

// A port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    close(fd);
    return ntohs(addr.sin_port);
}

// Runs a shell command line; its exit code, with its standard output and error in *output.
inline int run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if(!pipe) return -1;
    std::string text;
    char buffer[1024];
    size_t n;
    while((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    const int status = pclose(pipe);
    if(output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct UsbRig {
    std::string dir = processtest::temp_dir();
    std::string control_path = dir + "/usb-host.ctl";
    std::unique_ptr<Process> device;
    std::unique_ptr<Process> host;

    void start_device() {
        device = std::make_unique<Process>(
            std::vector<std::string>{ZUVO_DEVICE_BIN, "--state", dir, "--debug"});
    }

    // The computer; prefix runs it inside something (e.g. "ip netns exec NAME").
    void start_host(const std::vector<std::string>& options, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> argv = prefix;
        argv.push_back(ZUVO_USB_HOST_BIN);
        argv.insert(argv.end(), {"--state", dir});
        argv.insert(argv.end(), options.begin(), options.end());
        host = std::make_unique<Process>(argv);
    }

    std::string ctl(const std::string& line) {
        return processtest::control(control_path, line);
    }

    ~UsbRig() {
        if(host) host->expect_clean_end();
        if(device) device->expect_clean_end();
        if(::testing::Test::HasFailure()) {
            if(device) std::fprintf(stderr, "---- device output ----\n%s\n", device->output().c_str());
            if(host) std::fprintf(stderr, "---- computer output ----\n%s\n", host->output().c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

} // namespace usbtest
