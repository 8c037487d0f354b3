#include "common/Language.h"

#include "common/AppHelpers.h"
#include "platform/Locale.h"
#include "platform/ProgramFolder.h"
#include "platform/Satellite.h"

namespace nimbra {

namespace {
// The catalogue entry that names its own language.
constexpr int kLanguageId = 3299;
// "English messages not found (%s); using Japanese."
constexpr int kEnglishMissingId = 3315;
}  // namespace

bool IsKnownLanguage(const std::string& code) { return code == "ja" || code == "en"; }

std::string LocaleLanguage() { return platform::UserLanguage() == "ja" ? "ja" : "en"; }

std::string CurrentLanguage() { return LoadMessage(kLanguageId); }

std::string UseLanguage(const std::string& option, const std::string& programFolder, std::string* problem) {
    if (problem) problem->clear();
    UseBuiltInResources();
    const std::string name = platform::SharedLibraryFileName("NimbraUpdateRes");
    const std::string beside = programFolder + "/" + name;
    // Someone put a satellite beside the program: that is the language wanted
    // there, whatever the session's locale says; asked for a language, it serves
    // when it declares that one (the English one copied over the Japanese one).
    if ((option.empty() || platform::SatelliteLanguage(beside) == option) && LoadResourceLibraryFrom(beside))
        return CurrentLanguage();
    const std::string lang = option.empty() ? LocaleLanguage() : option;
    if (lang == "en") {
        const std::string english = programFolder + "/lang/en/" + name;
        if (LoadResourceLibraryFrom(english)) return CurrentLanguage();
        if (problem) *problem = FormatText(LoadMessageOrOwn(kEnglishMissingId), {english});
    }
    return CurrentLanguage();
}

}  // namespace nimbra
