// zuvo-viewer-pattern: the viewer alone, serving known pictures on both panels
// so that the page can be checked against frames that are not black. It reads
// commands from standard input, one a line, and answers each with "ok" on
// standard output once the panels hold the result:
//   pattern N     draw picture N (0-255) on both panels
//   contrast N    the back panel's contrast (0-255)
//   sleep 0|1     the back panel's sleep state
// End of input ends the program.
#include "panels.h"
#include "viewer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Every LED gets its own colour with red, green and blue all different (a
// swapped channel shows), and a diagonal of LEDs stays dark.
void draw_front(unsigned variant) {
    static uint8_t frame[FRONT_PANEL_BUFFER_SIZE];
    for(unsigned y = 0; y < FRONT_PANEL_HEIGHT; y++) {
        for(unsigned x = 0; x < FRONT_PANEL_WIDTH; x++) {
            uint8_t* pixel = frame + (y * FRONT_PANEL_WIDTH + x) * 3;
            bool dark = (x + y + variant) % 7 == 0;
            pixel[0] = dark ? 0 : (uint8_t)(x * 3 + variant * 40);   // blue
            pixel[1] = dark ? 0 : (uint8_t)(y * 16 + 5);             // green
            pixel[2] = dark ? 0 : (uint8_t)(255 - x * 2 - variant); // red
        }
    }
    front_panel_show(frame);
}

// All sixteen grey levels, different on the left and right pixel of each byte.
void draw_back(unsigned variant) {
    static uint8_t buffer[BACK_PANEL_BUFFER_SIZE];
    for(unsigned y = 0; y < BACK_PANEL_HEIGHT; y++) {
        for(unsigned x = 0; x < BACK_PANEL_WIDTH; x += 2) {
            unsigned left = (x / 2 + y + variant) % 16;
            unsigned right = (y * 3 + x / 8 + variant * 5) % 16;
            buffer[(y * BACK_PANEL_WIDTH + x) / 2] = (uint8_t)(left | right << 4);
        }
    }
    ssd1320_draw(buffer);
}

bool parse_number(const char* text, unsigned high, unsigned* value) {
    char* end = nullptr;
    unsigned long number = std::strtoul(text, &end, 10);
    if(end == text || *end != '\0' || number > high) return false;
    *value = (unsigned)number;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    const char* control = nullptr;
    for(int i = 1; i < argc; i++) {
        if(std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = std::strtoul(argv[++i], nullptr, 10);
        } else if(std::strcmp(argv[i], "--control") == 0 && i + 1 < argc) {
            control = argv[++i];
        } else {
            std::fprintf(stderr, "usage: zuvo-viewer-pattern [--port N] [--control PATH]\n");
            return 2;
        }
    }
    if(port > 65535) {
        std::fprintf(stderr, "zuvo-viewer-pattern: bad port\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    back_panel_set_frame_sync_auto(false);
    ssd1320_init();
    ssd1320_set_contrast(255);
    draw_front(0);
    draw_back(0);
    uint16_t bound = viewer_start((uint16_t)port, control);
    if(bound == 0) {
        std::fprintf(stderr, "zuvo-viewer-pattern: cannot serve on 127.0.0.1:%lu\n", port);
        return 1;
    }
    std::fprintf(stderr, "Panel: http://127.0.0.1:%u\n", bound);

    char line[128];
    while(std::fgets(line, sizeof(line), stdin)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        char* argument = std::strchr(line, ' ');
        if(argument) *argument++ = '\0';
        unsigned value = 0;
        if(!argument) {
            std::printf("error: a command and a number expected\n");
        } else if(std::strcmp(line, "pattern") == 0 && parse_number(argument, 255, &value)) {
            draw_front(value);
            draw_back(value);
            std::printf("ok\n");
        } else if(std::strcmp(line, "contrast") == 0 && parse_number(argument, 255, &value)) {
            ssd1320_set_contrast((uint8_t)value);
            std::printf("ok\n");
        } else if(std::strcmp(line, "sleep") == 0 && parse_number(argument, 1, &value)) {
            ssd1320_sleep_mode(value != 0);
            std::printf("ok\n");
        } else {
            std::printf("error: unknown command\n");
        }
    }
    viewer_stop();
    return 0;
}
