// The Win32 resources: the string tables hold the catalogues' texts byte for byte,
// the satellite libraries hold every resource the program loads, and the program
// reads its texts from whichever module it was given.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "AppHelpers.h"
#include "ResourceModule.h"
#include "Resources.h"
#include "resource.h"

extern "C" const nimbra::res::Resources* NimbraUpdateRes_Get();  // the English catalogue (en/ResourcesEn.cpp)

namespace nimbra::win32 {
namespace {

std::wstring BesideTest(const wchar_t* relative) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    folder.erase(folder.find_last_of(L'\\'));
    return folder + L"\\" + relative;
}

struct Satellite {
    const char* name;
    const wchar_t* file;  // beside the test, as the build lays it out
    const res::Resources* catalogue;
};

const Satellite kSatellites[] = {
    {"Japanese", L"NimbraUpdateRes.dll", &res::BuiltInResources()},
    {"English", L"lang\\en\\NimbraUpdateRes.dll", NimbraUpdateRes_Get()},
};

// Every text of `expected` comes back from LoadMessage, and nothing else is there.
void ExpectCatalogue(const res::Resources& expected, HMODULE module) {
    UseResources(ResourcesFromModule(module));
    for (std::size_t i = 0; i < expected.catalogueSize; ++i) {
        const auto& entry = expected.catalogue[i];
        EXPECT_EQ(LoadMessage(entry.id), reinterpret_cast<const char*>(entry.text)) << "id " << entry.id;
    }
    EXPECT_EQ(CurrentResources().catalogueSize, expected.catalogueSize);
    EXPECT_EQ(LoadMessage(1002), "");  // no such entry
    UseBuiltInResources();
}

TEST(Win32Resources, ProgramStringTableIsTheCatalogue) {
    // The test carries the program's own resource script.
    ExpectCatalogue(res::BuiltInResources(), GetModuleHandleW(nullptr));
}

TEST(Win32Resources, SatellitesHoldEveryResourceAndTheirCatalogue) {
    for (const Satellite& s : kSatellites) {
        SCOPED_TRACE(s.name);
        HMODULE module = LoadLibraryW(BesideTest(s.file).c_str());
        ASSERT_NE(module, nullptr) << GetLastError();
        // It replaces the program's resources wholesale: every one the program loads is there.
        EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(IDD_MAIN_DIALOG), RT_DIALOG), nullptr);
        EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(IDD_ABOUTBOX), RT_DIALOG), nullptr);
        EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(IDR_MAINFRAME), RT_GROUP_ICON), nullptr);
        HANDLE logo = LoadImageW(module, MAKEINTRESOURCEW(IDB_LOGO), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
        ASSERT_NE(logo, nullptr);
        BITMAP bm{};
        GetObjectW(logo, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, 40);
        EXPECT_EQ(bm.bmHeight, 15);
        DeleteObject(logo);
        ExpectCatalogue(*s.catalogue, module);
    }
}

}  // namespace
}  // namespace nimbra::win32
