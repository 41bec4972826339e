// Name rules of the host SD card: what a FAT volume accepts, case folding and labels.
#include "sdcard_i.h"

#include <cstring>

namespace sdcard {

namespace {

// The whole path is limited in split_path, and each name is limited again after its trailing dots
// and blanks are dropped, because the host refuses longer names.
constexpr size_t kPathMaxBytes = 4096;
constexpr size_t kHostNameMaxBytes = 255;

// Decodes UTF-8 strictly (no overlong forms, no surrogates, nothing above U+10FFFF).
bool decode_utf8(std::string_view text, std::vector<uint32_t>& out) {
    out.clear();
    size_t i = 0;
    while(i < text.size()) {
        const auto c = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0;
        size_t extra = 0;
        uint32_t min = 0;
        if(c < 0x80) {
            cp = c;
        } else if((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
            min = 0x80;
        } else if((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
            min = 0x800;
        } else if((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
            min = 0x10000;
        } else {
            return false;
        }
        // A lead byte at i needs its `extra` continuation bytes at i+1 … i+extra, so the last
        // one's index must be below the size. For example, a two-byte lead as the final byte is
        // refused.
        if(i + extra >= text.size()) {
            return false;
        }
        for(size_t k = 1; k <= extra; k++) {
            const auto cc = static_cast<uint8_t>(text[i + k]);
            if((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms decode below their minimum. For example, C0 AF gives 0x2F, which is below
        // 0x80, so an overlong "/" is refused rather than read as a separator.
        if(extra > 0 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            return false;
        }
        out.push_back(cp);
        i += extra + 1;
    }
    return true;
}

// Inverse of decode_utf8. It is only fed code points that decode_utf8 accepted or that fold
// produced, so the four-byte branch never sees values above U+10FFFF.
void encode_utf8(uint32_t cp, std::string& out) {
    if(cp < 0x80) {
        out += static_cast<char>(cp);
    } else if(cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if(cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Upper case as the volume compares names: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
uint32_t fold(uint32_t cp) {
    if(cp >= 'a' && cp <= 'z') {
        return cp - 0x20;
    }
    if(cp < 0x80) {
        return cp;
    }
    // Latin-1 à…þ map to À…Þ. 0xF7 (÷) is not a letter, and ß (0xDF) lies below the range and
    // stays as it is.
    if(cp >= 0xE0 && cp <= 0xFE && cp != 0xF7) {
        return cp - 0x20;
    }
    if(cp == 0xFF) {
        // ÿ has its capital in Latin Extended-A, at U+0178.
        return 0x178;
    }
    // Here the upper letter is even and the lower is odd, so clearing bit 0 folds, e.g. 0x101 →
    // 0x100. U+0130 and U+0131, the dotted and dotless I, keep their own values.
    if(cp >= 0x100 && cp <= 0x137 && cp != 0x130 && cp != 0x131) {
        return cp & ~1u;
    }
    // In these ranges the capital is odd and the small letter is the even one after it, e.g. 0x13A
    // → 0x139 and 0x17E → 0x17D.
    if((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) {
        return (cp & 1u) ? cp : cp - 1;
    }
    if(cp >= 0x14A && cp <= 0x177) {
        return cp & ~1u;
    }
    if(cp >= 0x3B1 && cp <= 0x3C9 && cp != 0x3C2) {
        return cp - 0x20;
    }
    // Final sigma folds to the same capital as σ, so "…ς" and "…Σ" compare equal.
    if(cp == 0x3C2) {
        return 0x3A3;
    }
    if(cp >= 0x430 && cp <= 0x44F) {
        return cp - 0x20;
    }
    // Cyrillic ѐ…џ sit 0x50 above Ѐ…Џ.
    if(cp >= 0x450 && cp <= 0x45F) {
        return cp - 0x50;
    }
    return cp;
}

bool forbidden_in_name(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<int>(cp)) != nullptr);
}

bool forbidden_in_label(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F ||
           (cp < 0x80 && std::strchr("\"*+,./:;<=>?[\\]|", static_cast<int>(cp)) != nullptr);
}

// The character limit counts UTF-16 units: a code point above U+FFFF takes a surrogate pair and
// counts twice.
size_t utf16_units(const std::vector<uint32_t>& cps) {
    size_t units = 0;
    for(uint32_t cp : cps) {
        units += cp > 0xFFFF ? 2 : 1;
    }
    return units;
}

} // namespace

SdCardResult check_name(std::string_view name, std::string& stored) {
    if(name.empty() || name == "." || name == "..") {
        return SdCardResultInvalidName;
    }
    std::vector<uint32_t> cps;
    if(!decode_utf8(name, cps)) {
        return SdCardResultInvalidName;
    }
    for(uint32_t cp : cps) {
        if(forbidden_in_name(cp)) {
            return SdCardResultInvalidName;
        }
    }
    // Trailing dots and blanks are dropped before the length check. "name. ." becomes "name", and
    // "..." or ". ." become empty and are refused.
    while(!cps.empty() && (cps.back() == '.' || cps.back() == ' ')) {
        cps.pop_back();
    }
    if(cps.empty() || utf16_units(cps) > SDCARD_NAME_MAX_CHARS) {
        return SdCardResultInvalidName;
    }
    // '.' and ' ' are one byte each, so trimming bytes gives the same cut as trimming code points.
    // The host byte limit applies to this stored form.
    size_t end = name.size();
    while(end > 0 && (name[end - 1] == '.' || name[end - 1] == ' ')) {
        end--;
    }
    if(end > kHostNameMaxBytes) {
        return SdCardResultInvalidName;
    }
    stored.assign(name.substr(0, end));
    return SdCardResultOk;
}

// A host entry is addressable only when it is valid and already in stored form. "bad:name" fails
// the check, and "name." differs from its stored "name", so both stay hidden.
bool is_card_name(std::string_view host_name) {
    std::string stored;
    return check_name(host_name, stored) == SdCardResultOk && stored == host_name;
}

// Byte-identical names match without decoding. Otherwise both must decode to the same number of
// code points and fold equal pairwise, e.g. "Über" and "über".
bool names_equal(std::string_view a, std::string_view b) {
    if(a == b) {
        return true;
    }
    std::vector<uint32_t> ca;
    std::vector<uint32_t> cb;
    if(!decode_utf8(a, ca) || !decode_utf8(b, cb) || ca.size() != cb.size()) {
        return false;
    }
    for(size_t i = 0; i < ca.size(); i++) {
        if(fold(ca[i]) != fold(cb[i])) {
            return false;
        }
    }
    return true;
}

// Bad UTF-8 is returned unchanged rather than refused.
std::string upper_case(std::string_view name) {
    std::vector<uint32_t> cps;
    if(!decode_utf8(name, cps)) {
        return std::string(name);
    }
    std::string out;
    for(uint32_t cp : cps) {
        encode_utf8(fold(cp), out);
    }
    return out;
}

SdCardResult check_label(std::string_view label, SdCardFsType type, std::string& stored) {
    std::vector<uint32_t> cps;
    if(!decode_utf8(label, cps)) {
        return SdCardResultInvalidName;
    }
    // Only trailing blanks are trimmed. A dot cannot stay in a label anyway, because
    // forbidden_in_label refuses it.
    while(!cps.empty() && cps.back() == ' ') {
        cps.pop_back();
    }
    // This limit counts code points, not bytes. The byte limit is checked after encoding, below.
    if(cps.size() > SDCARD_LABEL_MAX_CHARS) {
        return SdCardResultInvalidName;
    }
    stored.clear();
    for(uint32_t cp : cps) {
        if(forbidden_in_label(cp)) {
            return SdCardResultInvalidName;
        }
        // exFAT keeps the label's case, and the FAT types store it folded, so "a b" is kept as "A
        // B".
        encode_utf8(type == SdCardFsTypeExFat ? cp : fold(cp), stored);
    }
    // Eleven characters of four bytes would not fit the label's field: it would cut one in half.
    if(stored.size() >= SDCARD_LABEL_SIZE) {
        return SdCardResultInvalidName;
    }
    return SdCardResultOk;
}

SdCardResult split_path(const char* path, std::vector<std::string>& names) {
    names.clear();
    if(path == nullptr) {
        return SdCardResultInvalidParameter;
    }
    // strnlen reads at most one byte past the limit, so an overlong path is detected without
    // scanning all of it.
    const std::string_view text(path, strnlen(path, kPathMaxBytes + 1));
    if(text.size() > kPathMaxBytes) {
        return SdCardResultInvalidName;
    }
    // Both "" and "/" name the root and give an empty list.
    if(text.empty() || text == "/") {
        return SdCardResultOk;
    }
    // Relative paths and paths starting with '\' are refused here. A '\' later in a path is
    // refused by check_name as a forbidden character.
    if(text.front() != '/') {
        return SdCardResultInvalidName;
    }
    size_t start = 1;
    while(true) {
        const size_t slash = text.find('/', start);
        const std::string_view part =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        std::string stored;
        const SdCardResult result = check_name(part, stored);
        if(result != SdCardResultOk) {
            // On failure the list is cleared, so callers never act on a prefix of the path.
            names.clear();
            return result;
        }
        names.push_back(std::move(stored));
        if(slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return SdCardResultOk;
}

} // namespace sdcard
