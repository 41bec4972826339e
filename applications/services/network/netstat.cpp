// netstat: rows copied from the stack under its core lock, printed after the lock is released (the output
// may be a slow pipe, and the lists change under a reader that does not hold the lock).
#include "netstat.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lwip/ip_addr.h"
#include "lwip/memp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
#include "tavi/core/core.h"

namespace {

// In continuous mode each page is followed by a 1000 ms wait, checked in 50 ms steps. That is 20
// checks, so a stop request is seen within about 50 ms.
constexpr uint32_t kRedrawMs = 1000;
constexpr uint32_t kInterruptPollMs = 50;

// Indexed by lwIP's tcp_state values, from CLOSED (0) to TIME_WAIT (10).
constexpr const char* kTcpStates[] = {
    "CLOSED", "LISTEN", "SYN-SENT", "SYN-RECEIVED", "ESTABLISHED", "FIN-WAIT-1",
    "FIN-WAIT-2", "CLOSE-WAIT", "CLOSING", "LAST-ACK", "TIME-WAIT",
};

// Printed for -h and after an unknown argument.
constexpr const char* kUsage =
    "Usage: netstat [options]\r\n"
    "Print network stack state.\r\n"
    "  -c, --continuous  redraw every second until interrupted\r\n"
    "  -s, --stats       print the memory pools instead of the connections\r\n"
    "  -h, --help        print this help\r\n";

// One connection as the table shows it; everything copied, nothing pointing into the stack.
struct ConnectionRow {
    // False means a UDP row, whose state is never printed.
    bool tcp;
    uint8_t state;
    // For a listener this is the number of connections waiting to be accepted. For a connection it
    // is the bytes held out of order plus any refused data.
    uint32_t receive_queue;
    // Bytes of the unsent and unacknowledged segments, counted with TCP_TCPLEN.
    uint32_t send_queue;
    ip4_addr_t local_ip;
    // A port of 0 is printed as "*".
    uint16_t local_port;
    ip4_addr_t remote_ip;
    uint16_t remote_port;
};

// Every control block comes from a fixed pool, so the pools bound the rows.
constexpr size_t kMaxConnections = MEMP_NUM_TCP_PCB + MEMP_NUM_TCP_PCB_LISTEN + MEMP_NUM_UDP_PCB;

struct ConnectionTable {
    // Fixed size, so copying under the lock never allocates.
    ConnectionRow rows[kMaxConnections];
    size_t count;
};

struct PoolRow {
    // Twenty characters plus the terminator, which matches the %-20s pool column; snprintf cuts
    // longer names short.
    char name[21];
    uint32_t used;
    // Copied from the pool's "avail" counter, which is its size.
    uint32_t total;
    // The pool's "max" counter: the highest use seen so far.
    uint32_t watermark;
    uint32_t errors;
};

struct PoolTable {
    // At most one row for each lwIP memory pool.
    PoolRow rows[MEMP_MAX];
    size_t count;
};

// TCP_TCPLEN counts the payload plus one for a SYN or FIN flag, so a lone unanswered SYN adds 1.
uint32_t segment_bytes(const struct tcp_seg* segment) {
    uint32_t total = 0;
    for(; segment != nullptr; segment = segment->next) total += TCP_TCPLEN(segment);
    return total;
}

// Copies every TCP list and then the UDP list in a single hold of the core lock. A reader without
// the lock could follow next pointers of control blocks that are being freed.
void copy_connections(ConnectionTable* table) {
    table->count = 0;
    LOCK_TCPIP_CORE();
    // Walks lwIP's array of TCP lists: listening, bound, active and TIME-WAIT.
    for(struct tcp_pcb** const list : tcp_pcb_lists) {
        // Once the table is full, any further control blocks are left out without notice.
        for(struct tcp_pcb* pcb = *list; pcb != nullptr && table->count < kMaxConnections; pcb = pcb->next) {
            ConnectionRow& row = table->rows[table->count++];
            row = {};
            row.tcp = true;
            row.state = (uint8_t)pcb->state;
            ip4_addr_copy(row.local_ip, *ip_2_ip4(&pcb->local_ip));
            row.local_port = pcb->local_port;
            if(pcb->state == LISTEN) {
                // A listener is the smaller tcp_pcb_listen: only the fields it shares with tcp_pcb are read.
                row.receive_queue = reinterpret_cast<struct tcp_pcb_listen*>(pcb)->accepts_pending;
                // A listener has no remote end or segment queues, so the rest of the row is
                // skipped.
                continue;
            }
            ip4_addr_copy(row.remote_ip, *ip_2_ip4(&pcb->remote_ip));
            row.remote_port = pcb->remote_port;
#if TCP_QUEUE_OOSEQ
            // Without out-of-order queueing compiled in, only refused data counts.
            row.receive_queue = segment_bytes(pcb->ooseq);
#endif
            // tot_len covers the whole chain of refused buffers.
            if(pcb->refused_data != nullptr) row.receive_queue += pcb->refused_data->tot_len;
            row.send_queue = segment_bytes(pcb->unsent) + segment_bytes(pcb->unacked);
        }
    }
    // UDP rows keep tcp false, and their state is never printed.
    for(struct udp_pcb* pcb = udp_pcbs; pcb != nullptr && table->count < kMaxConnections; pcb = pcb->next) {
        ConnectionRow& row = table->rows[table->count++];
        row = {};
        // Only the IPv4 part of each address is taken.
        ip4_addr_copy(row.local_ip, *ip_2_ip4(&pcb->local_ip));
        row.local_port = pcb->local_port;
        ip4_addr_copy(row.remote_ip, *ip_2_ip4(&pcb->remote_ip));
        row.remote_port = pcb->remote_port;
    }
    UNLOCK_TCPIP_CORE();
}

void copy_pools(PoolTable* table) {
    table->count = 0;
    // Pool counters change under the stack's protection, also outside the core lock (receive paths).
    SYS_ARCH_DECL_PROTECT(level);
    // Pool counters are read under the stack's protect and not under the core lock.
    SYS_ARCH_PROTECT(level);
    for(size_t i = 0; i < MEMP_MAX; i++) {
        const struct stats_mem* stats = lwip_stats.memp[i];
        // Pools without statistics are skipped, so count can be less than MEMP_MAX.
        if(stats == nullptr) continue;
        PoolRow& row = table->rows[table->count++];
        std::snprintf(row.name, sizeof(row.name), "%s", stats->name ? stats->name : "?");
        row.used = stats->used;
        row.total = stats->avail;
        row.watermark = stats->max;
        row.errors = stats->err;
    }
    SYS_ARCH_UNPROTECT(level);
}

// Once the writer returns false, the output is marked broken and no further writes are attempted.
// The redraw loop stops on that flag.
class Output {
public:
    Output(NetstatWriter writer, void* context)
        : writer_(writer)
        , context_(context) {
    }

    bool broken() const {
        return broken_;
    }

    void write(const char* text) {
        if(!broken_ && !writer_(text, std::strlen(text), context_)) broken_ = true;
    }

    // Lines are formatted into 160 bytes. Longer text is cut to 159 bytes and still written: a
    // vsnprintf result of 200 gives a size of 159.
    void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if(broken_) return;
        char line[160];
        va_list args;
        va_start(args, format);
        int length = std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        // On an encoding error nothing is written, and the output is not marked broken.
        if(length < 0) return;
        size_t size = (size_t)length < sizeof(line) ? (size_t)length : sizeof(line) - 1;
        if(!writer_(line, size, context_)) broken_ = true;
    }

private:
    NetstatWriter writer_;
    void* context_;
    bool broken_ = false;
};

void format_address(char* text, size_t size, const ip4_addr_t& address, uint16_t port) {
    char ip[IP4ADDR_STRLEN_MAX];
    ip4addr_ntoa_r(&address, ip, sizeof(ip));
    // Port 0 (a listener's remote end, or an unbound socket) is printed as "address:*".
    if(port == 0) {
        std::snprintf(text, size, "%s:*", ip);
    } else {
        std::snprintf(text, size, "%s:%hu", ip, port);
    }
}

void print_connections(Output& out, const ConnectionTable& table) {
    // The \033[0K after each line erases the rest of the line, so a redraw over a longer old line
    // leaves nothing behind.
    out.print("%-6s %-6s %-6s %-22s %-22s %s\033[0K\r\n", "Proto", "Recv-Q", "Send-Q", "Local Address",
              "Foreign Address", "State");
    for(size_t i = 0; i < table.count; i++) {
        const ConnectionRow& row = table.rows[i];
        char local[32];
        char remote[32];
        format_address(local, sizeof(local), row.local_ip, row.local_port);
        format_address(remote, sizeof(remote), row.remote_ip, row.remote_port);
        const char* state = "";
        // States beyond the table print "UNKNOWN"; UDP rows get an empty state column.
        if(row.tcp) state = row.state < sizeof(kTcpStates) / sizeof(kTcpStates[0]) ? kTcpStates[row.state] : "UNKNOWN";
        out.print("%-6s %-6lu %-6lu %-22s %-22s %s\033[0K\r\n", row.tcp ? "tcp" : "udp",
                  (unsigned long)row.receive_queue, (unsigned long)row.send_queue, local, remote, state);
    }
}

void print_pools(Output& out, const PoolTable& table) {
    out.print("%-20s %6s %6s %9s %6s %6s\033[0K\r\n", "Pool", "Used", "Total", "Watermark", "Errors", "%Util");
    for(size_t i = 0; i < table.count; i++) {
        const PoolRow& row = table.rows[i];
        // Whole-number percentage: 3 used of 5 gives 60. A pool with a total of 0 shows 0 instead
        // of dividing.
        const unsigned long utilisation = row.total == 0 ? 0 : (unsigned long)row.used * 100 / row.total;
        out.print("%-20s %6lu %6lu %9lu %6lu %6lu\033[0K\r\n", row.name, (unsigned long)row.used,
                  (unsigned long)row.total, (unsigned long)row.watermark, (unsigned long)row.errors, utilisation);
    }
}

// The table is copied first, then printed with no lock held. Both tables are heap blocks, so the
// rows stay off the calling thread's stack.
void print_page(Output& out, bool stats) {
    if(stats) {
        auto* table = static_cast<PoolTable*>(tavi_malloc(sizeof(PoolTable)));
        copy_pools(table);
        print_pools(out, *table);
        tavi_free(table);
    } else {
        auto* table = static_cast<ConnectionTable*>(tavi_malloc(sizeof(ConnectionTable)));
        copy_connections(table);
        print_connections(out, *table);
        tavi_free(table);
    }
}

// A null callback means the run is never interrupted.
bool is_interrupted(NetstatInterrupted interrupted, void* context) {
    return interrupted != nullptr && interrupted(context);
}

} // namespace

extern "C" void netstat_run(NetstatWriter writer, void* context, int argc, const char* const* argv,
                            NetstatInterrupted interrupted) {
    // argv may only be null when there are no arguments.
    tavi_check(writer != nullptr && argc >= 0 && (argc == 0 || argv != nullptr));
    Output out(writer, context);
    bool continuous = false;
    bool stats = false;
    // Options combine in any order. The first unknown argument stops the run with usage, and -h
    // only prints help if it comes before any unknown argument.
    for(int i = 0; i < argc; i++) {
        const char* argument = argv[i];
        if(std::strcmp(argument, "-c") == 0 || std::strcmp(argument, "--continuous") == 0) {
            continuous = true;
        } else if(std::strcmp(argument, "-s") == 0 || std::strcmp(argument, "--stats") == 0) {
            stats = true;
        } else if(std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            out.write(kUsage);
            return;
        } else {
            out.print("Unknown argument: %s\r\n", argument);
            out.write(kUsage);
            return;
        }
    }
    // Without -c, exactly one page is written with no cursor codes.
    if(!continuous) {
        print_page(out, stats);
        return;
    }
    // Each page starts at the top-left corner (\033[1;1H) and ends by clearing everything below it
    // (\033[0J), so a shorter page leaves no old rows.
    while(!out.broken() && !is_interrupted(interrupted, context)) {
        out.write("\033[1;1H");
        print_page(out, stats);
        out.write("\033[0J");
        for(uint32_t waited = 0; waited < kRedrawMs && !out.broken(); waited += kInterruptPollMs) {
            // A stop request during the wait returns at once, without drawing another page.
            if(is_interrupted(interrupted, context)) return;
            tavi_delay_ms(kInterruptPollMs);
        }
    }
}
