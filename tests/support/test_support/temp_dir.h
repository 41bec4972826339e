// Temporary directories of the host for tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zuvotest {

// A new directory named prefix followed by six random characters ("/tmp/name_" gives "/tmp/name_a1B2c3");
// empty when it cannot be made. It stays when the test ends.
inline std::string make_temp_dir(const std::string& prefix) {
    std::string pattern = prefix + "XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A new directory (as make_temp_dir) removed with everything in it when this goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix)
        : path_(make_temp_dir(prefix)) {
    }
    ~TempDir() {
        std::error_code ignored;
        if(!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const {
        return path_;
    }

private:
    std::filesystem::path path_;
};

} // namespace zuvotest
