#include "Satellite.h"

#include <algorithm>

#include "Win32Util.h"

namespace nimbra::platform {

void* LoadSatellite(const std::string& path) {
    std::wstring wide = win32::Wide(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');  // the loader wants backslashes in a full path
    // Mapped as an image for its resources only: no code of the file runs, none
    // of its imports is loaded, and the handle serves FindResource, LoadString,
    // LoadImage and the dialog templates. The full path only, never a file of
    // that name found elsewhere on the search path.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    return module;
}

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
