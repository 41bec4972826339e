// anim_encode: makes an ".anim" file from PNG frames, given on the command line or in a manifest.
#include "anim_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Printed to standard output for -h and to standard error after every usage error.
const char* kUsage =
    "usage: anim_encode [options] -o OUT.anim FRAME.png...\n"
    "       anim_encode --manifest FILE -o OUT.anim\n"
    "options:\n"
    "  --fps N                  display frames a second (default 10)\n"
    "  --format rgb888|gray4    colour format (default rgb888)\n"
    "  --encoding auto|raw|rle  frame coding (default auto: run-length coded where shorter)\n"
    "  --duration N             display frames each given frame lasts (default 1)\n"
    "  --section NAME:FIRST:LAST  a named section of display frames (repeatable)\n"
    "  --no-merge               keep equal neighbouring frames as separate stored frames\n"
    "manifest lines (paths relative to the manifest; '#' starts a comment):\n"
    "  fps N | format F | encoding E | merge yes|no\n"
    "  frame FILE.png [DURATION]\n"
    "  frames PATTERN FIRST LAST [DURATION]   PATTERN holds one printf number, e.g. spin_%02d.png\n"
    "  section NAME FIRST LAST\n";

// Decimal only; an empty text, trailing characters, a value above max or a leading '-' fail, so
// "256" with max 255 and "12a" are both rejected.
bool parse_number(const std::string& text, unsigned long max, unsigned long* value) {
    if(text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if(errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
    *value = v;
    return true;
}

// Frames are kept as paths until every argument has been checked; main decodes the PNGs only after
// that.
struct Job {
    assets::AnimDesc desc;
    std::vector<std::pair<std::string, uint8_t>> frames; // file, duration
};

// Used by the manifest and the command line alike (main strips the leading "--"); the comma
// expressions set the message and return false. merge is reachable only from a manifest.
bool set_option(Job& job, const std::string& key, const std::string& value, std::string* error) {
    unsigned long n = 0;
    if(key == "fps") {
        if(!parse_number(value, 255, &n)) return *error = "fps must be 0..255", false;
        job.desc.fps = static_cast<uint8_t>(n);
    } else if(key == "format") {
        if(value == "rgb888") job.desc.color = assets::AnimColor::Rgb888;
        else if(value == "gray4") job.desc.color = assets::AnimColor::Gray4;
        else return *error = "format must be rgb888 or gray4", false;
    } else if(key == "encoding") {
        if(value == "auto") job.desc.encoding = assets::AnimEncoding::Auto;
        else if(value == "raw") job.desc.encoding = assets::AnimEncoding::Raw;
        else if(value == "rle") job.desc.encoding = assets::AnimEncoding::Rle;
        else return *error = "encoding must be auto, raw or rle", false;
    } else if(key == "merge") {
        if(value != "yes" && value != "no") return *error = "merge must be yes or no", false;
        job.desc.merge_repeats = value == "yes";
    } else {
        return *error = "unknown setting \"" + key + "\"", false;
    }
    return true;
}

bool add_section(Job& job, const std::string& name, const std::string& first, const std::string& last,
                 std::string* error) {
    unsigned long a = 0, b = 0;
    // Bounds are parsed up to 0xFFFFFFFF, so the casts to uint32_t below keep their values.
    if(name.empty() || !parse_number(first, 0xFFFFFFFFul, &a) || !parse_number(last, 0xFFFFFFFFul, &b)) {
        return *error = "a section is NAME FIRST LAST", false;
    }
    job.desc.sections.push_back({name, static_cast<uint32_t>(a), static_cast<uint32_t>(b)});
    return true;
}

// Absolute paths, and paths from a manifest in the current directory, stay as they are; dir "art"
// and "spin.png" give "art/spin.png".
std::string join(const std::string& dir, const std::string& path) {
    if(path.empty() || path[0] == '/' || dir.empty()) return path;
    return dir + "/" + path;
}

bool read_manifest(Job& job, const std::string& path, std::string* error) {
    std::ifstream in(path);
    if(!in) return *error = "cannot read " + path, false;
    // Frame paths in the manifest are resolved against the manifest's own directory, not against
    // the working directory.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
    std::string line;
    // Counts every line from 1, blank and comment lines included, so messages such as "m.txt:7: "
    // point at the real line.
    int number = 0;
    while(std::getline(in, line)) {
        number++;
        const size_t hash = line.find('#');
        // A '#' anywhere cuts the line, so a file name cannot hold one.
        if(hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for(std::string word; words >> word;) w.push_back(word);
        if(w.empty()) continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        unsigned long duration = 1;
        // The word count is checked together with the keyword, so "frame x.png" is a frame while
        // any other two-word line falls through to set_option.
        if(w[0] == "frame" && (w.size() == 2 || w.size() == 3)) {
            if(w.size() == 3 && (!parse_number(w[2], 255, &duration) || duration == 0)) {
                return *error = where + "duration must be 1..255", false;
            }
            job.frames.emplace_back(join(dir, w[1]), static_cast<uint8_t>(duration));
        } else if(w[0] == "frames" && (w.size() == 4 || w.size() == 5)) {
            unsigned long first = 0, last = 0;
            // "frames spin_%02d.png 0 2" adds spin_00.png, spin_01.png and spin_02.png; a FIRST
            // above LAST is rejected.
            if(!parse_number(w[2], 100000, &first) || !parse_number(w[3], 100000, &last) || first > last) {
                return *error = where + "frames PATTERN FIRST LAST [DURATION]", false;
            }
            if(w.size() == 5 && (!parse_number(w[4], 255, &duration) || duration == 0)) {
                return *error = where + "duration must be 1..255", false;
            }
            // Exactly one '%' must appear, so the pattern can take only the single int passed to
            // snprintf.
            if(std::count(w[1].begin(), w[1].end(), '%') != 1) return *error = where + "PATTERN needs one %d", false;
            for(unsigned long i = first; i <= last; i++) {
                char name[512];
                // Names longer than 511 characters are cut short by snprintf.
                std::snprintf(name, sizeof(name), w[1].c_str(), static_cast<int>(i));
                job.frames.emplace_back(join(dir, name), static_cast<uint8_t>(duration));
            }
        } else if(w[0] == "section" && w.size() == 4) {
            if(!add_section(job, w[1], w[2], w[3], error)) return *error = where + *error, false;
        } else if(w.size() == 2) {
            if(!set_option(job, w[0], w[1], error)) return *error = where + *error, false;
        } else {
            return *error = where + "cannot read \"" + line + "\"", false;
        }
    }
    return true;
}

} // namespace

// Arguments are read in order, so a later setting overrides an earlier one, manifest settings
// included. The first error stops the loop and ends with exit 2 and the usage text; read or encode
// failures end with exit 1.
int main(int argc, char** argv) {
    Job job;
    std::string out_path;
    std::string error;
    unsigned long duration = 1;
    std::vector<std::string> files;
    for(int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last falls through to "unknown option": a lone
        // "-o" gives "unknown option -o".
        const bool has_value = i + 1 < argc;
        if(arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if(arg == "-o" && has_value) {
            out_path = argv[++i];
        } else if(arg == "--manifest" && has_value) {
            if(!read_manifest(job, argv[++i], &error)) break;
        } else if((arg == "--fps" || arg == "--format" || arg == "--encoding") && has_value) {
            if(!set_option(job, arg.substr(2), argv[++i], &error)) break;
        } else if(arg == "--no-merge") {
            job.desc.merge_repeats = false;
        } else if(arg == "--duration" && has_value) {
            if(!parse_number(argv[++i], 255, &duration) || duration == 0) {
                error = "duration must be 1..255";
                break;
            }
        } else if(arg == "--section" && has_value) {
            const std::string value = argv[++i];
            const size_t a = value.find(':');
            const size_t b = value.rfind(':');
            // The name runs up to the first colon and LAST starts after the last one: "intro:0:9"
            // gives intro, 0 and 9, while "a:b:c:d" leaves "b:c" as FIRST, which parse_number
            // rejects.
            if(a == std::string::npos || a == b) {
                error = "--section NAME:FIRST:LAST";
                break;
            }
            if(!add_section(job, value.substr(0, a), value.substr(a + 1, b - a - 1), value.substr(b + 1), &error)) break;
        } else if(!arg.empty() && arg[0] != '-') {
            files.push_back(arg);
        } else {
            error = "unknown option " + arg;
            break;
        }
    }
    // Command-line frames come after all manifest frames and all take the last --duration given.
    for(const std::string& f : files) job.frames.emplace_back(f, static_cast<uint8_t>(duration));
    // Checked only when nothing failed earlier, so the first error message is the one printed.
    if(error.empty() && (out_path.empty() || job.frames.empty())) error = "need -o OUT.anim and at least one frame";
    if(!error.empty()) {
        std::fprintf(stderr, "anim_encode: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    for(const auto& [file, frame_duration] : job.frames) {
        assets::AnimFrameDesc frame;
        if(!assets::read_png(file, &frame.picture, &error)) {
            std::fprintf(stderr, "anim_encode: %s\n", error.c_str());
            return 1;
        }
        frame.duration = frame_duration;
        job.desc.frames.push_back(std::move(frame));
    }
    std::vector<uint8_t> bytes;
    // Encoding into memory first means no output file is created or truncated when encoding fails.
    if(!assets::write_anim(job.desc, &bytes, &error)) {
        std::fprintf(stderr, "anim_encode: %s: %s\n", out_path.c_str(), error.c_str());
        return 1;
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if(!out.good()) {
        std::fprintf(stderr, "anim_encode: cannot write %s\n", out_path.c_str());
        return 1;
    }
    return 0;
}
