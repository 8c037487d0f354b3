// The Win32 resources: the string tables hold the catalogues' texts byte for byte,
// the satellite libraries hold every resource the program loads, and the loader
// that both front ends use takes its texts from whichever satellite it was given.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/AppHelpers.h"
#include "res/Resources.h"
#include "platform/Satellite.h"
#include "res/win32/resource.h"

extern "C" const nimbra::res::Resources* NimbraUpdateRes_Get();  // the English catalogue (en/ResourcesEn.cpp)

namespace nimbra {
namespace {

// Beside the test, as the build lays it out; '/' as the command line builds it.
std::string BesideTest(const char* relative) {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, n);
    folder.erase(folder.find_last_of('\\'));
    return folder + "/" + relative;
}

// Every text of `expected` comes back from LoadMessage, and nothing else is there.
void ExpectCatalogue(const res::Resources& expected) {
    for (std::size_t i = 0; i < expected.catalogueSize; ++i) {
        const auto& entry = expected.catalogue[i];
        EXPECT_EQ(LoadMessage(entry.id), reinterpret_cast<const char*>(entry.text)) << "id " << entry.id;
    }
    EXPECT_EQ(CurrentResources().catalogueSize, expected.catalogueSize);
    EXPECT_EQ(LoadMessage(1002), "");  // no such entry
}

TEST(Win32Resources, ProgramStringTableIsTheCatalogue) {
    // The test carries the program's own resource script; without a satellite the
    // program answers from its built-in catalogue, so the two must agree.
    const auto table = platform::SatelliteStringTable(GetModuleHandleW(nullptr));
    const res::Resources& ja = res::BuiltInResources();
    ASSERT_EQ(table.size(), ja.catalogueSize);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].id, ja.catalogue[i].id);
        EXPECT_EQ(table[i].text, reinterpret_cast<const char*>(ja.catalogue[i].text)) << "id " << table[i].id;
    }
}

struct Satellite {
    const char* name;
    const char* file;  // beside the test, as the build lays it out
    const res::Resources* catalogue;
    const char* language;  // what its string table declares
};

const Satellite kSatellites[] = {
    {"Japanese", "NimbraUpdateRes.dll", &res::BuiltInResources(), "ja"},
    {"English", "lang/en/NimbraUpdateRes.dll", NimbraUpdateRes_Get(), "en"},
};

// The command line takes the language of a satellite beside it from what the
// satellite declares; a file that is no satellite declares none.
TEST(Win32Resources, SatellitesDeclareTheirLanguage) {
    for (const Satellite& s : kSatellites) EXPECT_EQ(platform::SatelliteLanguage(BesideTest(s.file)), s.language);
    EXPECT_EQ(platform::SatelliteLanguage(BesideTest("KorvatSarnUpdate.dll")), "");
    EXPECT_EQ(platform::SatelliteLanguage(BesideTest("lang/fr/NimbraUpdateRes.dll")), "");
}

TEST(Win32Resources, SatellitesLoadWithEveryResourceAndTheirCatalogue) {
    for (const Satellite& s : kSatellites) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(LoadResourceLibraryFrom(BesideTest(s.file)), 1);
        ExpectCatalogue(*s.catalogue);
        // It replaces the program's resources wholesale: every one the window
        // loads is in the module the loader hands it.
        auto module = static_cast<HMODULE>(ResourceLibraryModule());
        ASSERT_NE(module, nullptr);
        EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(IDD_MAIN_DIALOG), RT_DIALOG), nullptr);
        EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(IDD_ABOUTBOX), RT_DIALOG), nullptr);
        EXPECT_NE(LoadIconW(module, MAKEINTRESOURCEW(IDR_MAINFRAME)), nullptr);
        HANDLE logo = LoadImageW(module, MAKEINTRESOURCEW(IDB_LOGO), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
        ASSERT_NE(logo, nullptr);
        BITMAP bm{};
        GetObjectW(logo, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, 40);
        EXPECT_EQ(bm.bmHeight, 15);
        DeleteObject(logo);
        UseBuiltInResources();
    }
}

TEST(Win32Resources, WhatIsNoSatelliteLeavesTheProgramsOwn) {
    const std::string notALibrary = BesideTest("not-a-library.dll");
    std::ofstream(notALibrary) << "not a library";
    const std::string kCases[] = {
        BesideTest("lang/fr/NimbraUpdateRes.dll"),  // missing
        notALibrary,
        BesideTest("KorvatSarnUpdate.dll"),  // a library, with code and no string table
    };
    for (const std::string& path : kCases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(LoadResourceLibraryFrom(path), 0);
        EXPECT_EQ(ResourceLibraryModule(), nullptr);
        EXPECT_EQ(&CurrentResources(), &res::BuiltInResources());
        EXPECT_EQ(LoadMessage(1004), "アップデート完了");
    }
    std::remove(notALibrary.c_str());
}

}  // namespace
}  // namespace nimbra
