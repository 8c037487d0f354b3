#include "platform/Satellite.h"

#include <algorithm>

#include "platform/Win32Util.h"

namespace nimbra::platform {

namespace {

HMODULE MapForResources(const std::string& path) {
    std::wstring wide = win32::Wide(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');  // the loader wants backslashes in a full path
    // Mapped as an image for its resources only: no code of the file runs, none
    // of its imports is loaded, and the handle serves FindResource, LoadString,
    // LoadImage and the dialog templates. The full path only, never a file of
    // that name found elsewhere on the search path.
    return LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
}

}  // namespace

void* LoadSatellite(const std::string& path) { return MapForResources(path); }

void* SatelliteEntry(void* satellite, const char* symbol) {
    if (!satellite) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(satellite), symbol));
}

namespace {

BOOL CALLBACK CollectBundle(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR context) {
    // A string table is stored in bundles of 16 texts, bundle n holding ids
    // 16(n-1) .. 16(n-1)+15; the bundles are numbered, never named.
    if (IS_INTRESOURCE(name)) reinterpret_cast<std::vector<unsigned>*>(context)->push_back(LOWORD(name));
    return TRUE;
}

}  // namespace

namespace {

BOOL CALLBACK FirstBundle(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR context) {
    if (!IS_INTRESOURCE(name)) return TRUE;
    *reinterpret_cast<WORD*>(context) = LOWORD(name);
    return FALSE;
}

BOOL CALLBACK FirstLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR context) {
    *reinterpret_cast<WORD*>(context) = language;
    return FALSE;
}

}  // namespace

std::string SatelliteLanguage(const std::string& path) {
    HMODULE module = MapForResources(path);
    if (!module) return {};
    // The string table's language, as its resource script declares it.
    const auto stringTable = MAKEINTRESOURCEW(6);  // RT_STRING
    WORD bundle = 0, language = 0;
    EnumResourceNamesW(module, stringTable, FirstBundle, reinterpret_cast<LONG_PTR>(&bundle));
    if (bundle) EnumResourceLanguagesW(module, stringTable, MAKEINTRESOURCEW(bundle), FirstLanguage,
                                       reinterpret_cast<LONG_PTR>(&language));
    FreeLibrary(module);
    switch (PRIMARYLANGID(language)) {
    case LANG_JAPANESE: return "ja";
    case LANG_ENGLISH: return "en";
    default: return {};
    }
}

std::vector<SatelliteText> SatelliteStringTable(void* satellite) {
    std::vector<SatelliteText> texts;
    if (!satellite) return texts;
    const auto module = static_cast<HMODULE>(satellite);
    std::vector<unsigned> bundles;
    const auto stringTable = MAKEINTRESOURCEW(6);  // RT_STRING (this file is built without UNICODE)
    EnumResourceNamesW(module, stringTable, CollectBundle, reinterpret_cast<LONG_PTR>(&bundles));
    std::sort(bundles.begin(), bundles.end());
    for (unsigned bundle : bundles) {
        for (int k = 0; k < 16; ++k) {
            const int id = static_cast<int>((bundle - 1) * 16) + k;
            const wchar_t* text = nullptr;
            // With a zero buffer size LoadStringW hands out the text in place.
            const int n = LoadStringW(module, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
            if (n <= 0 || !text) continue;
            texts.push_back({id, win32::Narrow(std::wstring(text, static_cast<std::size_t>(n)))});
        }
    }
    return texts;
}

}  // namespace nimbra::platform
