// The GUI with its display services on a host card, as the tests of the GUI and its modules run it. For tests
// that link gui, storage, front_display, back_display, font_registry and the host platform.
#pragma once

#include <filesystem>

#include "back_display.h"
#include "font_registry.h"
#include "front_display.h"
#include "gui/gui.h"
#include "input.h"
#include "sdcard_host.h"
#include "storage.h"
#include "test_support/core.h"

namespace zuvotest {

// card_dir holding a copy of the external volume at external (the card's default content).
inline void copy_card_template(const std::filesystem::path& card_dir, const std::filesystem::path& external) {
    std::filesystem::create_directories(card_dir);
    std::filesystem::copy(external, card_dir / "external", std::filesystem::copy_options::recursive);
}

// A host card in card_dir made the card the storage service mounts.
inline void use_host_card(const std::filesystem::path& card_dir) {
    sdcard_set_default(sdcard_alloc(card_dir.c_str()));
}

// The records the GUI opens of services these tests do not run: "power" and the input event hub.
inline void create_gui_stand_in_records() {
    static struct {
        int unused;
    } power;
    tavi_record_create("power", &power);
    tavi_record_create(RECORD_INPUT_EVENTS, tavi_pubsub_alloc());
}

inline void start_storage_service() {
    start_thread(storage_srv, "StorageSrv", 16384);
}

// The services of both displays and the GUI, in the device's order, and the font registry; the GUI's record.
inline Gui* start_gui_services() {
    start_thread(front_display_srv, "FrontDisplaySrv", 4096);
    start_thread(back_display_srv, "BackDisplaySrv", 4096);
    start_thread(gui_srv, "Gui", 8192);
    // The GUI applies its themes once the font registry exists.
    font_registry_startup();
    return static_cast<Gui*>(tavi_record_open(RECORD_GUI));
}

} // namespace zuvotest
