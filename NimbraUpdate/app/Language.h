// Which catalogue a run speaks. One rule for every front end: the language asked
// for (the command line's --lang), else a satellite library lying beside the
// program, else the user's language (platform::UserLanguage): Japanese for
// Japanese, English for anything else.
#pragma once

#include <string>

namespace nimbra {

struct LanguageChoice {
    // "ja" or "en"; empty when the satellite beside the program was taken (its
    // language is whatever it holds).
    std::string language;
    bool satelliteBeside = false;
    // The English satellite that was wanted but could not be loaded: the program's
    // own (Japanese) texts are used, and the front end says so.
    std::string missing;
};

// "ja" and "en" are the languages a run can ask for.
bool IsKnownLanguage(const std::string& code);

// The English satellite: lang/en/NimbraUpdateRes.so (.dll) in the program's folder.
std::string EnglishSatellitePath();

// Loads the resources of the run's language (`requested`: "ja", "en" or empty for
// no request) and says which it took. Call once at start-up, before anything is
// shown and before the command line's --dir replaces the program's folder.
LanguageChoice SelectLanguage(const std::string& requested);

}  // namespace nimbra
