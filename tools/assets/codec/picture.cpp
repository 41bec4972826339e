// PNG reading and writing through libpng's simplified interface.
#include "picture.h"

#include <png.h>

#include <cstring>

namespace assets {

bool read_png(const std::string& path, Picture* picture, std::string* error) {
    png_image image;
    // libpng's simplified interface needs the structure zeroed with version set before the first
    // call.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_file(&image, path.c_str())) {
        *error = path + ": " + image.message;
        return false;
    }
    // Asks libpng to convert whatever the file holds to 8-bit RGBA, matching the 4 bytes a pixel
    // that Picture allocates.
    image.format = PNG_FORMAT_RGBA;
    Picture out(image.width, image.height);
    // Row stride 0 lets libpng use the tight width * 4 layout.
    if(!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        *error = path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    *picture = std::move(out);
    return true;
}

bool write_png(const std::string& path, const Picture& picture, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = picture.width;
    image.height = picture.height;
    image.format = PNG_FORMAT_RGBA;
    // Again row stride 0 for tightly packed rows, and no colour map.
    if(!png_image_write_to_file(&image, path.c_str(), 0, picture.rgba.data(), 0, nullptr)) {
        *error = path + ": " + image.message;
        return false;
    }
    return true;
}

} // namespace assets
