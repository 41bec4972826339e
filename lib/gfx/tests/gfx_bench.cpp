// Benchmarks of the graphics toolkit: full redraws of a typical back-display menu and of a front animation
// frame, reported as time per frame and as the share of one core at 60 frames a second.
#include "gfx_test_port.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Reports the flush done at once, so refreshes never wait; nothing is sent anywhere.
void flush_ready(GfxDisplay* d, const GfxArea*, uint8_t*) { gfx_display_flush_ready(d); }

// Each benchmark builds its own fixture, so display setup and the first refresh stay outside the
// timed loop. back_buf holds one byte a pixel for the L8 display, front_buf three for Rgb888, and
// frame is the canvas buffer.
struct Fixture {
    std::string dir;
    GfxFont* font = nullptr;
    std::vector<uint8_t> back_buf = std::vector<uint8_t>(160 * 80);
    std::vector<uint8_t> front_buf = std::vector<uint8_t>(72 * 16 * 3);
    std::vector<uint8_t> frame = std::vector<uint8_t>(72 * 16 * 3);
    GfxDisplay* back = nullptr;
    GfxDisplay* front = nullptr;
    GfxStyle item, focused, scrollbar, screen;

    Fixture() {
        char tmpl[] = "/tmp/gfx_bench_XXXXXX";
        // mkdtemp replaces the X's in tmpl in place; the result is copied into dir.
        dir = mkdtemp(tmpl);
        gfx_test::init(dir);
        // An 11 × 11 icon with alpha, as the menus use.
        std::vector<uint8_t> icon = {0x19, 0x10, 0, 0, 11, 0, 11, 0, 44, 0, 0, 0};
        // Adds 121 pixels (11 × 11) of four bytes each: grey 200 with alpha rising 0, 2, … 240.
        for(int i = 0; i < 121; i++) icon.insert(icon.end(), {200, 200, 200, (uint8_t)(i * 2)});
        std::ofstream(dir + "/icon.image", std::ios::binary).write(reinterpret_cast<const char*>(icon.data()), (std::streamsize)icon.size());
        font = gfx_font_load((std::string("D:") + GFX_FIXTURES + "/dejavu9_b4.font").c_str());
        // The screen style is shared by both screens through make.
        gfx_style_init(&screen);
        gfx_style_set_bg_opa(&screen, 255);
        gfx_style_set_bg_color(&screen, gfx_color_black());
        gfx_style_set_text_font(&screen, font);
        gfx_style_set_text_color(&screen, gfx_color_hex(0xAAAAAA));
        gfx_style_init(&item);
        gfx_style_set_pad_left(&item, 3);
        gfx_style_set_pad_right(&item, 3);
        gfx_style_set_pad_top(&item, 2);
        gfx_style_set_pad_bottom(&item, 1);
        gfx_style_set_radius(&item, 4);
        gfx_style_set_flex_cross_place(&item, GfxFlexAlignCenter);
        // The focused style inverts the item: white background, black text, and the icon
        // recoloured fully black.
        gfx_style_init(&focused);
        gfx_style_set_bg_opa(&focused, 255);
        gfx_style_set_bg_color(&focused, gfx_color_white());
        gfx_style_set_text_color(&focused, gfx_color_black());
        gfx_style_set_image_recolor(&focused, gfx_color_black());
        gfx_style_set_image_recolor_opa(&focused, 255);
        gfx_style_init(&scrollbar);
        gfx_style_set_bg_opa(&scrollbar, 255);
        gfx_style_set_bg_color(&scrollbar, gfx_color_white());
        gfx_style_set_width(&scrollbar, 3);
        // Built after the styles, because objects keep pointers to them.
        build_back();
        build_front();
    }

    ~Fixture() {
        // Displays go first, so no object still refers to the styles reset next.
        gfx_display_delete(back);
        gfx_display_delete(front);
        for(GfxStyle* s : {&item, &focused, &scrollbar, &screen}) gfx_style_reset(s);
        gfx_font_free(font);
        gfx_test::deinit();
        std::filesystem::remove_all(dir);
    }

    // The whole vector is handed over as the draw buffer, and each new screen gets the shared
    // screen style.
    GfxDisplay* make(GfxCoord w, GfxCoord h, GfxColorFormat cf, std::vector<uint8_t>& buf) {
        GfxDisplay* d = gfx_display_create(w, h);
        gfx_display_set_color_format(d, cf);
        gfx_display_set_buffer(d, buf.data(), (uint32_t)buf.size());
        gfx_display_set_flush_cb(d, flush_ready);
        gfx_obj_add_style(gfx_display_get_screen_active(d), &screen, 0);
        return d;
    }

    // A 148-wide column with a title and five items, the second focused. The right padding of 8
    // leaves room for the 3-wide scrollbar.
    void build_back() {
        back = make(160, 80, GfxColorFormatL8, back_buf);
        GfxObj* scr = gfx_display_get_screen_active(back);
        GfxObj* col = gfx_obj_create(scr);
        gfx_obj_set_size(col, 148, GFX_PCT(100));
        gfx_obj_set_flex_flow(col, GfxFlexFlowColumn);
        gfx_obj_set_style_pad_left(col, 2, 0);
        gfx_obj_set_style_pad_top(col, 2, 0);
        gfx_obj_set_style_pad_right(col, 8, 0);
        gfx_obj_set_style_pad_row(col, 2, 0);
        gfx_obj_add_style(col, &scrollbar, GfxPartScrollbar);
        GfxObj* title = gfx_label_create(col);
        gfx_label_set_text(title, "SETTINGS");
        static const char* names[] = {"Bluetooth", "Wi-Fi", "Smart home", "Account", "Sound"};
        for(int i = 0; i < 5; i++) {
            GfxObj* it = gfx_obj_create(col);
            gfx_obj_set_size(it, GFX_PCT(100), GFX_SIZE_CONTENT);
            gfx_obj_set_flex_flow(it, GfxFlexFlowRow);
            gfx_obj_add_style(it, &item, 0);
            gfx_obj_add_style(it, &focused, GfxStateFocused);
            if(i == 1) gfx_obj_add_state(it, GfxStateFocused);
            GfxObj* icon = gfx_image_create(it);
            gfx_image_set_src_file(icon, "/icon.image");
            gfx_obj_set_style_margin_right(icon, 6, 0);
            GfxObj* l = gfx_label_create(it);
            gfx_label_set_text(l, names[i]);
            gfx_obj_set_flex_grow(l, 1);
        }
        // The first refresh lays the menu out before any timing and fills back_buf for dump.
        gfx_display_refresh_now(back);
    }

    // Children are created in the order canvas, bar, label; BM_FrontAnimationFrame relies on the
    // canvas being child 0.
    void build_front() {
        front = make(72, 16, GfxColorFormatRgb888, front_buf);
        GfxObj* scr = gfx_display_get_screen_active(front);
        GfxObj* canvas = gfx_canvas_create(scr);
        gfx_canvas_set_buffer(canvas, frame.data(), 72, 16, GfxColorFormatRgb888);
        GfxObj* bar = gfx_bar_create(scr);
        gfx_obj_set_size(bar, 60, 3);
        gfx_obj_align(bar, GfxAlignBottomMid, 0, -1);
        gfx_obj_set_style_bg_opa(bar, 255, GfxPartIndicator);
        gfx_obj_set_style_bg_color(bar, gfx_color_hex(0x104224), GfxPartIndicator);
        gfx_obj_set_style_bg_grad_color(bar, gfx_color_hex(0x16A34A), GfxPartIndicator);
        gfx_obj_set_style_bg_grad_dir(bar, GfxGradDirHor, GfxPartIndicator);
        gfx_bar_set_value(bar, 40);
        GfxObj* time = gfx_label_create(scr);
        gfx_label_set_text(time, "24:59");
        gfx_obj_set_style_text_color(time, gfx_color_white(), 0);
        gfx_obj_align(time, GfxAlignTopRight, -1, 0);
        gfx_display_refresh_now(front);
    }
};

// With GFX_BENCH_DUMP set to a directory, the frames are also written there as PNG files, four times enlarged.
void write_png(const std::string& path, const uint8_t* px, uint32_t w, uint32_t h, uint32_t bpp) {
    // Nearest-neighbour scale: big pixel (x, y) copies source (x/k, y/k), so big (5, 9) comes from
    // (1, 2).
    const uint32_t k = 4;
    std::vector<uint8_t> big((size_t)w * k * h * k * bpp);
    for(uint32_t y = 0; y < h * k; y++) {
        for(uint32_t x = 0; x < w * k; x++) {
            for(uint32_t c = 0; c < bpp; c++) big[((size_t)y * w * k + x) * bpp + c] = px[((y / k) * w + x / k) * bpp + c];
        }
    }
    png_image img = {};
    img.version = PNG_IMAGE_VERSION;
    img.width = w * k;
    img.height = h * k;
    // Three-byte pixels are written as BGR, the byte order set_px uses.
    img.format = bpp == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_BGR;
    // A row stride of 0 lets libpng derive it from the width and format; the result is not
    // checked.
    png_image_write_to_file(&img, path.c_str(), 0, big.data(), 0, nullptr);
}

// Writes the frames of the initial refreshes, before any timing.
void dump(const Fixture& f) {
    const char* out = std::getenv("GFX_BENCH_DUMP");
    if(out == nullptr) return;
    write_png(std::string(out) + "/back.png", f.back_buf.data(), 160, 80, 1);
    write_png(std::string(out) + "/front.png", f.front_buf.data(), 72, 16, 3);
}

// Each iteration invalidates the whole display and redraws it synchronously.
void BM_BackMenuFullRedraw(benchmark::State& state) {
    Fixture f;
    dump(f);
    for(auto _ : state) {
        gfx_display_invalidate(f.back);
        gfx_display_refresh_now(f.back);
        benchmark::DoNotOptimize(f.back_buf.data());
    }
    // kIsRate divides by elapsed seconds and kInvert flips the result, giving µs per frame. For
    // 1000 frames in 0.05 s: 0.001/0.05 = 0.02, inverted 50.
    state.counters["us_per_frame"] = benchmark::Counter((double)state.iterations() / 1e6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Seconds per frame × 6000 = per-frame time × 60 frames × 100 %. So 50 µs a frame reads 0.3.
    state.counters["core_pct_at_60fps"] = benchmark::Counter((double)state.iterations() / 6000.0,
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BackMenuFullRedraw);

void BM_FrontAnimationFrame(benchmark::State& state) {
    Fixture f;
    // Child 0 is the canvas, the first object build_front creates.
    GfxObj* canvas = gfx_obj_get_child(gfx_display_get_screen_active(f.front), 0);
    uint8_t n = 0;
    for(auto _ : state) {
        // A new animation picture arrives in the canvas buffer, as the player decodes it.
        for(size_t i = 0; i < f.frame.size(); i++) f.frame[i] = (uint8_t)(i + n);
        n++;
        // The buffer was written without the canvas API, so the canvas is invalidated explicitly
        // before the full-display refresh.
        gfx_obj_invalidate(canvas);
        gfx_display_invalidate(f.front);
        gfx_display_refresh_now(f.front);
        benchmark::DoNotOptimize(f.front_buf.data());
    }
    state.counters["us_per_frame"] = benchmark::Counter((double)state.iterations() / 1e6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["core_pct_at_60fps"] = benchmark::Counter((double)state.iterations() / 6000.0,
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrontAnimationFrame);

void BM_BothDisplaysFullRedraw(benchmark::State& state) {
    Fixture f;
    for(auto _ : state) {
        gfx_display_invalidate(f.back);
        gfx_display_invalidate(f.front);
        gfx_display_refresh_now(f.back);
        gfx_display_refresh_now(f.front);
        benchmark::DoNotOptimize(f.back_buf.data());
    }
    // One iteration redraws both displays, so this shows their combined share of a core.
    state.counters["core_pct_at_60fps"] = benchmark::Counter((double)state.iterations() / 6000.0,
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BothDisplaysFullRedraw);

}  // namespace

BENCHMARK_MAIN();
