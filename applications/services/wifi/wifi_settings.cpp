// The service's settings file: the last network that worked, its credentials and IP configuration.
#include <cstdio>
#include <cstring>

#include "setting_provider/setting_provider.h"
#include "wifi_i.h"

// Every log line from the service's settings code is tagged with this same name.
#define TAG "WifiSrv"

namespace {

// Schema version handed to the provider together with the file path when the provider is
// allocated.
constexpr uint32_t kSettingsVersion = 1;

// kSecurity declares these texts with a count of 8 and its default as WifiSecurityModeOpen; adding
// or removing a text means changing both.
constexpr const char* kSecurityTexts[] = {
    "open", "wpa", "wpa2", "wep", "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "unsupported"};
// kManagement and kType each list two texts with a count of 2; these arrays and those counts
// change together.
constexpr const char* kManagementTexts[] = {"static", "dhcp"};
constexpr const char* kTypeTexts[] = {"v4", "v6"};

// A dotted quad of four parts of at most 255, nothing else.
bool ipv4_parse(const char* text, uint8_t out[4]) {
    // Every part after the first must be preceded by exactly one dot, so '1.2.3' fails on the
    // missing fourth dot.
    for(int part = 0; part < 4; part++) {
        if(part > 0) {
            if(*text != '.') return false;
            text++;
        }
        unsigned value = 0;
        int digits = 0;
        // The loop stops after a fourth digit, so the check below rejects '1234' while the value
        // stays small; leading zeros pass, and '010' reads as 10.
        while(*text >= '0' && *text <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*text - '0');
            text++;
            digits++;
        }
        // An empty part ('1..2.3') has no digits and '256' is over 255; either one rejects the
        // whole text.
        if(digits == 0 || digits > 3 || value > 255) return false;
        out[part] = static_cast<uint8_t>(value);
    }
    return *text == '\0';
}

bool ipv4_serialize(const SettingProviderSetting*, const void* value, TaviString* out) {
    const auto* a = static_cast<const uint8_t*>(value);
    char text[16];
    snprintf(text, sizeof(text), "%hhu.%hhu.%hhu.%hhu", a[0], a[1], a[2], a[3]);
    tavi_string_set_str(out, text);
    return true;
}

bool ipv4_deserialize(const SettingProviderSetting*, const char* text, void* value) {
    uint8_t address[4];
    // A text that does not parse leaves the destination untouched.
    if(!ipv4_parse(text, address)) return false;
    std::memcpy(value, address, sizeof(address));
    return true;
}

// IPv6 is carried but never configured: written as a marker, any text read back as nothing.
bool ipv6_serialize(const SettingProviderSetting*, const void*, TaviString* out) {
    tavi_string_set_str(out, "not implemented");
    return true;
}

bool ipv6_deserialize(const SettingProviderSetting*, const char*, void* value) {
    // Clears all 16 bytes, the width that kIpv6 declares for each member.
    std::memset(value, 0, 16);
    return true;
}

// One zero block serves as the default for both custom interfaces; at 16 bytes it covers the
// 4-byte IPv4 width and the 16-byte IPv6 width.
const uint8_t kZero[16] = {};

// The SSID and passphrase interfaces differ only in their size limit and their final flag.
const SettingProviderStringInterface kSsid = {nullptr, "", WIFI_SSID_SIZE, false};
const SettingProviderStringInterface kPassphrase = {nullptr, "", WIFI_PASSPHRASE_SIZE, true};
const SettingProviderEnumInterface kSecurity = {
    kSecurityTexts, 8, sizeof(WifiSecurityMode), WifiSecurityModeOpen};

const SettingProviderSetting kCredentialsMembers[] = {
    {"ssid", &kSsid, nullptr, offsetof(WifiCredentials, ssid), SettingProviderSettingTypeString},
    {"passphrase", &kPassphrase, nullptr, offsetof(WifiCredentials, passphrase), SettingProviderSettingTypeString},
    {"security", &kSecurity, nullptr, offsetof(WifiCredentials, security_mode), SettingProviderSettingTypeEnum},
};
// Each struct interface's member count must equal its table's length: 3 here, 4 for the IP
// configuration, 2 at the root.
const SettingProviderStructInterface kCredentials = {nullptr, kCredentialsMembers, 3};

// The address, mask and gateway share this one custom interface of width 4, and so the same
// printer and parser.
const SettingProviderCustomInterface kIpv4 = {nullptr, ipv4_serialize, ipv4_deserialize, kZero, 4};
const SettingProviderSetting kIpv4Members[] = {
    {"address", &kIpv4, nullptr, offsetof(WifiIpv4Settings, address), SettingProviderSettingTypeCustom},
    {"mask", &kIpv4, nullptr, offsetof(WifiIpv4Settings, mask), SettingProviderSettingTypeCustom},
    {"gateway", &kIpv4, nullptr, offsetof(WifiIpv4Settings, gateway), SettingProviderSettingTypeCustom},
};
const SettingProviderStructInterface kIpv4Struct = {nullptr, kIpv4Members, 3};

const SettingProviderCustomInterface kIpv6 = {nullptr, ipv6_serialize, ipv6_deserialize, kZero, 16};
const SettingProviderSetting kIpv6Members[] = {
    {"local", &kIpv6, nullptr, offsetof(WifiIpv6Settings, local), SettingProviderSettingTypeCustom},
    {"global", &kIpv6, nullptr, offsetof(WifiIpv6Settings, global), SettingProviderSettingTypeCustom},
    {"gateway", &kIpv6, nullptr, offsetof(WifiIpv6Settings, gateway), SettingProviderSettingTypeCustom},
};
const SettingProviderStructInterface kIpv6Struct = {nullptr, kIpv6Members, 3};

// DHCP is the default management, matching what wifi_settings_defaults sets.
const SettingProviderEnumInterface kManagement = {
    kManagementTexts, 2, sizeof(WifiIpManagement), WifiIpManagementDynamic};
const SettingProviderEnumInterface kType = {kTypeTexts, 2, sizeof(WifiIpType), WifiIpTypeV4};

const SettingProviderSetting kIpConfigMembers[] = {
    {"management", &kManagement, nullptr, offsetof(WifiIpConfig, mgmt), SettingProviderSettingTypeEnum},
    {"type", &kType, nullptr, offsetof(WifiIpConfig, type), SettingProviderSettingTypeEnum},
    {"ipv4", &kIpv4Struct, nullptr, offsetof(WifiIpConfig, ip4), SettingProviderSettingTypeStruct},
    {"ipv6", &kIpv6Struct, nullptr, offsetof(WifiIpConfig, ip6), SettingProviderSettingTypeStruct},
};
const SettingProviderStructInterface kIpConfig = {nullptr, kIpConfigMembers, 4};

const SettingProviderSetting kRootMembers[] = {
    {"credentials", &kCredentials, nullptr, offsetof(WifiSettings, credentials), SettingProviderSettingTypeStruct},
    {"ip_config", &kIpConfig, nullptr, offsetof(WifiSettings, ip_config), SettingProviderSettingTypeStruct},
};
const SettingProviderStructInterface kRootInterface = {nullptr, kRootMembers, 2};
// The root setting covers the whole WifiSettings at offset 0; load, save and reset all go through
// it.
const SettingProviderSetting kRoot = {nullptr, &kRootInterface, nullptr, 0, SettingProviderSettingTypeStruct};

SettingProvider* provider_of(void* provider) {
    return static_cast<SettingProvider*>(provider);
}

} // namespace

void wifi_settings_defaults(WifiSettings* settings) {
    std::memset(settings, 0, sizeof(*settings));
    settings->credentials.security_mode = WifiSecurityModeOpen;
    settings->ip_config.mgmt = WifiIpManagementDynamic;
    settings->ip_config.type = WifiIpTypeV4;
}

void* wifi_settings_alloc(void) {
    return setting_provider_alloc("/data/settings.json", kSettingsVersion, nullptr, 0);
}

void wifi_settings_load(void* provider, WifiSettings* settings) {
    // Defaults are written before loading, so any field the provider does not write keeps its
    // default value.
    wifi_settings_defaults(settings);
    if(!setting_provider_load(provider_of(provider), &kRoot, settings)) {
        TAVI_LOG_W(TAG, "Settings could not be written back");
    }
}

void wifi_settings_save(void* provider, const WifiSettings* settings) {
    if(!setting_provider_save(provider_of(provider), &kRoot, settings)) TAVI_LOG_E(TAG, "Settings not saved");
}

void wifi_settings_reset(void* provider) {
    // Reset is given the root description and no value.
    if(!setting_provider_reset(provider_of(provider), &kRoot, nullptr)) TAVI_LOG_E(TAG, "Settings not reset");
}
