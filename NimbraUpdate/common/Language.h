// Which language a run speaks: the texts of one catalogue for the whole run. One
// rule for every front end (the window and the command line): the language asked
// for (--lang), else a satellite library lying beside the program (it replaces the
// program's resources, whatever its language), else the user's language as the OS
// states it (platform::UserLanguage): Japanese for Japanese, English otherwise.
#pragma once

#include <string>

namespace nimbra {

// "ja" and "en" are the languages a run can ask for.
bool IsKnownLanguage(const std::string& code);

// "ja" when the user's language is Japanese, "en" for any other, and for none.
std::string LocaleLanguage();

// Takes the resources of the run's language and says which it is ("ja", "en").
// `option` is the --lang value ("ja", "en", or empty for none); it wins, and a
// satellite beside the program serves it when it declares that language. Without
// it a satellite beside the program wins, then the user's language. English is the
// satellite in lang/en/ under `programFolder`, where the build and the package put
// it; when it cannot be loaded the program's own Japanese texts are used and
// `problem` says so (in those texts). Call at start-up, before anything is shown.
std::string UseLanguage(const std::string& option, const std::string& programFolder, std::string* problem = nullptr);

// The language of the resources in use, as its catalogue says ("ja" for the
// program's own; empty for a satellite that does not say).
std::string CurrentLanguage();

}  // namespace nimbra
