// image_encode: makes an ".image" file from a PNG in one of the colour formats of the displays.
#include "image_writer.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const char* usage =
        "usage: image_encode --format FORMAT IN.png OUT.image\n"
        "FORMAT: L8, I1, I2, I4, I8, A1, A2, A4, A8, RGB888, ARGB8888, XRGB8888, RGB565, ARGB8565, RGB565A8, AL88\n"
        "Indexed formats take the picture's colours as the palette; alpha-only formats take its alpha, or its\n"
        "brightness when it is fully opaque.\n";
    std::string format_name;
    std::vector<std::string> paths;
    // -h exits 0 at once, even after other arguments; anything starting with '-' other than a
    // complete --format pair, including a trailing --format, is rejected with status 2.
    for(int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if(arg == "-h" || arg == "--help") {
            std::fputs(usage, stdout);
            return 0;
        } else if(arg == "--format" && i + 1 < argc) {
            // A repeated --format keeps the last value.
            format_name = argv[++i];
        } else if(!arg.empty() && arg[0] != '-') {
            paths.push_back(arg);
        } else {
            std::fprintf(stderr, "image_encode: unknown option %s\n%s", arg.c_str(), usage);
            return 2;
        }
    }
    assets::ImageFormat format;
    // Exactly two paths are needed; without --format the empty name matches no format, so usage
    // goes out with status 2.
    if(paths.size() != 2 || !assets::image_format_from_name(format_name, &format)) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::string error;
    assets::Picture picture;
    std::vector<uint8_t> bytes;
    // Read and conversion errors share status 1 and name the input path.
    if(!assets::read_png(paths[0], &picture, &error) || !assets::write_image(picture, format, &bytes, &error)) {
        std::fprintf(stderr, "image_encode: %s: %s\n", paths[0].c_str(), error.c_str());
        return 1;
    }
    // The output is opened only after conversion succeeded, so a failed conversion leaves an
    // existing file untouched.
    std::ofstream out(paths[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if(!out.good()) {
        std::fprintf(stderr, "image_encode: cannot write %s\n", paths[1].c_str());
        return 1;
    }
    return 0;
}
