/*
 * Picks the message catalogue for the run and reports its language. UseLanguage first resets to
 * the built-in resources and may then load a satellite library over them. CurrentLanguage reads
 * entry kLanguageId of whatever resources are loaded.
 */
#include "Language.h"

#include <cstdlib>
#include <cstring>

#include "AppHelpers.h"
#include "ProgramFolder.h"

namespace nimbra {

namespace {
// The catalogue entry that names its own language.
constexpr int kLanguageId = 3299;
}  // namespace

std::string LocaleLanguage() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        // The first variable that is set and non-empty decides even when it is not Japanese, so
        // LC_ALL=C with LANG=ja_JP gives "en".
        if (v && *v) return std::strncmp(v, "ja", 2) == 0 ? "ja" : "en";
    }
    return "en";
}

std::string CurrentLanguage() { return LoadMessage(kLanguageId); }

std::string UseLanguage(const std::string& option, const std::string& programFolder, std::string* problem) {
    if (problem) problem->clear();
    UseBuiltInResources();
    const std::string name = platform::SharedLibraryFileName("NimbraUpdateRes");
    if (option.empty() && LoadResourceLibraryFrom(programFolder + "/" + name)) return CurrentLanguage();
    const std::string lang = option.empty() ? LocaleLanguage() : option;
    // Any option other than "en", "ja" included, keeps the built-in resources.
    if (lang == "en") {
        const std::string english = programFolder + "/lang/en/" + name;
        if (LoadResourceLibraryFrom(english)) return CurrentLanguage();
        if (problem) *problem = "English messages not found (" + english + "); using Japanese.";
    }
    return CurrentLanguage();
}

}  // namespace nimbra
