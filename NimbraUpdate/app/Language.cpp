#include "Language.h"

#include "AppHelpers.h"
#include "Locale.h"
#include "ProgramFolder.h"

namespace nimbra {

bool IsKnownLanguage(const std::string& code) { return code == "ja" || code == "en"; }

std::string EnglishSatellitePath() {
    return GetModuleFolder() + "/lang/en/" + platform::SharedLibraryFileName("NimbraUpdateRes");
}

LanguageChoice SelectLanguage(const std::string& requested) {
    LanguageChoice choice;
    choice.language = requested;
    if (choice.language.empty()) {
        // Someone put a satellite beside the program: that is the language wanted
        // here, whatever the session's locale says.
        if (LoadResourceLibrary() == 1) {
            choice.satelliteBeside = true;
            return choice;
        }
        choice.language = platform::UserLanguage() == "ja" ? "ja" : "en";
    }
    if (choice.language == "ja") {
        UseBuiltInResources();
        return choice;
    }
    const std::string english = EnglishSatellitePath();
    if (LoadResourceLibraryFrom(english) != 1) {
        UseBuiltInResources();
        choice.missing = english;
    }
    return choice;
}

}  // namespace nimbra
