// The viewer's web server: one short-lived connection a request, bounded
// request sizes, loopback only.
#include "viewer.h"
#include "panels.h"
#include "viewer_png.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

// HTML of the viewer page, sent for / and /index.html.
extern const char* const viewer_page_html;

namespace {

// Bytes before the blank line (431 beyond this), declared body length (413), live connection
// threads (503 beyond this), and how long a frames request with after= waits.
constexpr size_t kMaxHeader = 16 * 1024;
constexpr size_t kMaxBody = 4 * 1024;
constexpr int kMaxConnections = 16;
constexpr uint32_t kLongPollMs = 1000;

// Set by viewer_start, cleared to -1 by viewer_stop, polled by accept_loop.
int g_listen_fd = -1;
// Viewer threads may still answer a request while the process runs its static destructors, so the name
// lives on the heap and is never freed.
std::string& g_control_socket = *new std::string;
// Incremented before the limit check and decremented on every path out of a connection, so it
// counts the threads still serving.
std::atomic<int> g_connections{0};
std::atomic<bool> g_stopping{false};

// Repeats send over partial writes; MSG_NOSIGNAL turns a closed peer into an error return instead
// of SIGPIPE, and a zero or failed send returns false.
bool write_all(int fd, const char* data, size_t length) {
    while(length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if(n <= 0) return false;
        data += n;
        length -= (size_t)n;
    }
    return true;
}

void respond(int fd, int status, const char* reason, const char* type, const std::string& body,
    const char* extra_headers = "") {
    // Connection: close matches one request per connection; no-store keeps the browser from
    // reusing an old panel image. A non-empty extra_headers must end in CRLF to keep the header
    // well formed.
    char header[512];
    int length = std::snprintf(header, sizeof(header),
        "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n%sConnection: close\r\n\r\n",
        status, reason, type, body.size(), extra_headers);
    if(write_all(fd, header, (size_t)length)) write_all(fd, body.data(), body.size());
}

// Matches key= only at the start or right after '&', so "xscale=2" is not read as scale. The value
// is clamped to [low, high]: scale=100 gives 32, a non-numeric value reads as 0 and is raised to
// low; an absent key gives the fallback.
int query_int(const std::string& query, const char* key, int fallback, int low, int high) {
    std::string needle = std::string(key) + "=";
    size_t at = 0;
    while((at = query.find(needle, at)) != std::string::npos) {
        if(at == 0 || query[at - 1] == '&') {
            long value = std::strtol(query.c_str() + at + needle.size(), nullptr, 10);
            if(value < low) value = low;
            if(value > high) value = high;
            return (int)value;
        }
        at += needle.size();
    }
    return fallback;
}

// Sends one line to the simulator's control socket and returns its reply line.
std::string control(const std::string& line) {
    // Empty only when viewer_start was given a null name.
    if(g_control_socket.empty()) return "error: no co-processor simulator";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return "error: socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", g_control_socket.c_str());
    // The 3-second receive timeout bounds how long a request thread waits for the simulator's
    // reply.
    timeval timeout{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return "error: the co-processor simulator is not running";
    }
    std::string request = line + "\nquit\n";
    std::string reply;
    if(write_all(fd, request.data(), request.size())) {
        char buffer[1024];
        ssize_t n;
        // Reading stops at the first newline or when recv reports close, timeout or error.
        while(reply.find('\n') == std::string::npos && (n = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
            reply.append(buffer, (size_t)n);
        }
    }
    close(fd);
    size_t end = reply.find('\n');
    // The first line without its newline; text with no newline is returned as it is, and nothing
    // at all becomes "error: no reply".
    return end == std::string::npos ? (reply.empty() ? "error: no reply" : reply) : reply.substr(0, end);
}

std::string state_json() {
    BackPanelState back;
    back_panel_get_state(&back);
    uint32_t front_frames = 0;
    // A null buffer asks only for the front frame count.
    front_panel_get_frame(nullptr, &front_frames);
    char text[256];
    std::snprintf(text, sizeof(text),
        "{\"change\":%u,\"front_frames\":%u,\"back_frames\":%u,\"back_contrast\":%u,\"back_sleeping\":%s}",
        panels_get_change_count(), front_frames, back.frames, back.contrast, back.sleeping ? "true" : "false");
    return text;
}

// Both panels in one binary answer: "ZUVF", change count, contrast, sleeping,
// 72x16 RGB, 160x80 grey.
std::string frames_blob() {
    uint8_t front[FRONT_PANEL_BUFFER_SIZE];
    front_panel_get_frame(front, nullptr);
    BackPanelState back;
    back_panel_get_state(&back);
    uint32_t change = panels_get_change_count();
    std::string blob = "ZUVF";
    // The change count goes in host byte order; with the contrast, sleeping and initialised flags
    // and one zero pad byte the header is 12 bytes.
    blob.append(reinterpret_cast<const char*>(&change), 4);
    blob.push_back((char)back.contrast);
    blob.push_back(back.sleeping ? 1 : 0);
    blob.push_back(back.initialised ? 1 : 0);
    blob.push_back(0);
    auto rgb = viewer::front_to_rgb(front);
    auto grey = viewer::back_to_grey(back.pixels);
    blob.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    blob.append(reinterpret_cast<const char*>(grey.data()), grey.size());
    return blob;
}

void handle(int fd, const std::string& method, const std::string& target, const std::string& body) {
    std::string path = target;
    std::string query;
    // The target splits at its first '?'; anything after it goes to query_int.
    size_t mark = target.find('?');
    if(mark != std::string::npos) {
        path = target.substr(0, mark);
        query = target.substr(mark + 1);
    }
    if(method == "GET" && (path == "/" || path == "/index.html")) {
        respond(fd, 200, "OK", "text/html; charset=utf-8", viewer_page_html);
    } else if(method == "GET" && path == "/api/state") {
        respond(fd, 200, "OK", "application/json", state_json());
    } else if(method == "GET" && path == "/api/frames") {
        int after = query_int(query, "after", -1, -1, 0x7FFFFFFF);
        // With after=N the thread waits in panels_wait_change for at most kLongPollMs, then
        // answers with the current frames either way; without it (-1) the answer is immediate.
        if(after >= 0) panels_wait_change((uint32_t)after, kLongPollMs);
        respond(fd, 200, "OK", "application/octet-stream", frames_blob());
    } else if(method == "GET" && (path == "/api/front.png" || path == "/api/back.png")) {
        bool front = path == "/api/front.png";
        // Defaults: front 72x16 at 8 gives 576x128, back 160x80 at 4 gives 640x320; any value is
        // clamped to 1..32.
        int scale = query_int(query, "scale", front ? 8 : 4, 1, 32);
        std::string png;
        if(front) {
            uint8_t frame[FRONT_PANEL_BUFFER_SIZE];
            front_panel_get_frame(frame, nullptr);
            png = viewer::encode_png(viewer::front_to_rgb(frame), FRONT_PANEL_WIDTH, FRONT_PANEL_HEIGHT, 3, scale);
        } else {
            BackPanelState back;
            back_panel_get_state(&back);
            png = viewer::encode_png(viewer::back_to_grey(back.pixels), BACK_PANEL_WIDTH, BACK_PANEL_HEIGHT, 1, scale);
        }
        respond(fd, 200, "OK", "image/png", png);
    } else if(method == "GET" && path == "/api/front.raw") {
        uint8_t frame[FRONT_PANEL_BUFFER_SIZE];
        front_panel_get_frame(frame, nullptr);
        respond(fd, 200, "OK", "application/octet-stream", std::string(reinterpret_cast<char*>(frame), sizeof(frame)));
    } else if(method == "GET" && path == "/api/back.raw") {
        BackPanelState back;
        back_panel_get_state(&back);
        respond(fd, 200, "OK", "application/octet-stream",
            std::string(reinterpret_cast<char*>(back.pixels), sizeof(back.pixels)));
    } else if(method == "POST" && path == "/api/control") {
        std::string line = body;
        while(!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Trailing CR/LF are stripped first, so "press ok\n" is accepted, while an inner newline
        // is refused and a body can never carry a second command to the simulator.
        if(line.empty() || line.find('\n') != std::string::npos) {
            respond(fd, 400, "Bad Request", "text/plain", "one command line expected\n");
        } else {
            respond(fd, 200, "OK", "text/plain", control(line) + "\n");
        }
    } else if(path.rfind("/api/", 0) == 0 || path == "/") {
        respond(fd, 405, "Method Not Allowed", "text/plain", "method not allowed\n");
    } else {
        respond(fd, 404, "Not Found", "text/plain", "not found\n");
    }
}

uint16_t g_port = 0;

// An exact string match, port included, against the three loopback spellings over http.
bool same_origin(const std::string& origin) {
    for(const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
        if(origin == std::string("http://") + host + ":" + std::to_string(g_port)) return true;
    }
    return false;
}

void serve(int fd) {
    pthread_setname_np(pthread_self(), "ViewerConn");
    timeval timeout{5, 0};
    // The 5-second receive timeout keeps a silent client from holding a connection slot.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string request;
    char buffer[4096];
    size_t header_end = std::string::npos;
    while(header_end == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if(n <= 0) return;
        request.append(buffer, (size_t)n);
        header_end = request.find("\r\n\r\n");
        // Both cases are checked because a single recv can bring in the blank line only after the
        // header has already passed the limit.
        if((header_end == std::string::npos && request.size() > kMaxHeader) ||
            (header_end != std::string::npos && header_end > kMaxHeader)) {
            respond(fd, 431, "Request Header Fields Too Large", "text/plain", "header too large\n");
            return;
        }
    }
    size_t line_end = request.find("\r\n");
    std::string line = request.substr(0, line_end);
    size_t first = line.find(' ');
    size_t second = line.find(' ', first + 1);
    // The request line must hold two spaces; the text after the second (the version) is ignored.
    if(first == std::string::npos || second == std::string::npos) {
        respond(fd, 400, "Bad Request", "text/plain", "bad request\n");
        return;
    }
    std::string method = line.substr(0, first);
    std::string target = line.substr(first + 1, second - first - 1);
    size_t content_length = 0;
    std::string origin;
    std::string headers = request.substr(0, header_end);
    // Each search finds the CRLF ending the previous line, so the request line itself is skipped
    // and the last header is still seen. A later Content-Length overrides an earlier one, and a
    // non-numeric one reads as 0.
    for(size_t at = 0; (at = headers.find("\r\n", at)) != std::string::npos;) {
        at += 2;
        if(strncasecmp(headers.c_str() + at, "Content-Length:", 15) == 0) {
            content_length = std::strtoul(headers.c_str() + at + 15, nullptr, 10);
        } else if(strncasecmp(headers.c_str() + at, "Origin:", 7) == 0) {
            size_t end = headers.find("\r\n", at);
            origin = headers.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
            origin.erase(0, origin.find_first_not_of(' '));
        }
    }
    // Pages of other sites in the user's browser may send requests here too:
    // commands are taken only from the viewer's own page or from tools
    // (which send no Origin).
    if(method == "POST" && !origin.empty() && !same_origin(origin)) {
        respond(fd, 403, "Forbidden", "text/plain", "cross-origin request refused\n");
        return;
    }
    // Checked before reading the body, so a large declared length is refused without receiving it.
    if(content_length > kMaxBody) {
        respond(fd, 413, "Payload Too Large", "text/plain", "body too large\n");
        return;
    }
    // Body bytes that arrived with the header are kept; resize drops anything past Content-Length.
    std::string body = request.substr(header_end + 4);
    while(body.size() < content_length) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if(n <= 0) return;
        body.append(buffer, (size_t)n);
    }
    body.resize(content_length);
    handle(fd, method, target, body);
}

void accept_loop() {
    pthread_setname_np(pthread_self(), "Viewer");
    while(!g_stopping) {
        pollfd entry{g_listen_fd, POLLIN, 0};
        // The 200 ms poll timeout bounds how long g_stopping goes unchecked.
        if(poll(&entry, 1, 200) <= 0) continue;
        int fd = accept4(g_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) continue;
        // fetch_add returns the old count: the 17th concurrent connection gets 503 and the
        // increment is undone.
        if(g_connections.fetch_add(1) >= kMaxConnections) {
            respond(fd, 503, "Service Unavailable", "text/plain", "busy\n");
            close(fd);
            g_connections--;
            continue;
        }
        // Each connection runs on a detached thread that shuts down and closes its socket and
        // gives back its slot.
        std::thread([fd] {
            serve(fd);
            shutdown(fd, SHUT_RDWR);
            close(fd);
            g_connections--;
        }).detach();
    }
}

} // namespace

extern "C" {

uint16_t viewer_start(uint16_t port, const char* control_socket) {
    // Set before the accept thread starts, so every request sees it.
    g_control_socket = control_socket ? control_socket : "";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return 0;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound to loopback only. SO_REUSEADDR lets a restart bind the same port again; any failure
    // returns 0.
    if(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return 0;
    }
    socklen_t length = sizeof(address);
    // With port 0 the kernel chose the port; getsockname reads it back for same_origin and the
    // caller.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    g_listen_fd = fd;
    g_port = ntohs(address.sin_port);
    std::thread(accept_loop).detach();
    return ntohs(address.sin_port);
}

void viewer_stop(void) {
    if(g_listen_fd < 0) return;
    // The accept loop sees the flag within one poll interval; connection threads already running
    // finish their requests.
    g_stopping = true;
    shutdown(g_listen_fd, SHUT_RDWR);
    g_listen_fd = -1;
}

} // extern "C"
