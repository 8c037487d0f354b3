#include "ResourceModule.h"

#include <memory>
#include <vector>

namespace nimbra::win32 {

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

HMODULE LoadSatellite(const std::string& folder) {
    const std::wstring path = Wide(folder) + L"\\NimbraUpdateRes.dll";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return nullptr;
    return LoadLibraryW(path.c_str());
}

namespace {

// One catalogue read from a module; kept for the life of the process.
struct ModuleCatalogue {
    std::vector<std::u8string> texts;
    std::vector<res::CatalogueEntry> entries;
    res::Resources resources{};
};

BOOL CALLBACK CollectBundle(HMODULE, LPCWSTR type, LPWSTR name, LONG_PTR context) {
    (void)type;
    // A string table is stored in bundles of 16 texts, bundle n holding ids
    // 16(n-1) .. 16(n-1)+15; the bundles are numbered, never named.
    if (IS_INTRESOURCE(name)) reinterpret_cast<std::vector<unsigned>*>(context)->push_back(LOWORD(name));
    return TRUE;
}

}  // namespace

const res::Resources& ResourcesFromModule(HMODULE module) {
    auto* catalogue = new ModuleCatalogue;  // lives as long as the process
    std::vector<unsigned> bundles;
    EnumResourceNamesW(module, RT_STRING, CollectBundle, reinterpret_cast<LONG_PTR>(&bundles));
    std::vector<int> ids;
    for (unsigned bundle : bundles) {
        for (int k = 0; k < 16; ++k) {
            const int id = static_cast<int>((bundle - 1) * 16) + k;
            const wchar_t* text = nullptr;
            // With a zero buffer size LoadStringW hands out the text in place.
            const int n = LoadStringW(module, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
            if (n <= 0 || !text) continue;
            const std::string utf8 = Utf8(std::wstring(text, static_cast<std::size_t>(n)));
            catalogue->texts.emplace_back(reinterpret_cast<const char8_t*>(utf8.c_str()));
            ids.push_back(id);
        }
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
        catalogue->entries.push_back({ids[i], catalogue->texts[i].c_str()});

    catalogue->resources = res::BuiltInResources();
    catalogue->resources.catalogue = catalogue->entries.data();
    catalogue->resources.catalogueSize = catalogue->entries.size();
    return catalogue->resources;
}

}  // namespace nimbra::win32
