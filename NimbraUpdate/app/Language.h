// Which language a window speaks: the texts of one catalogue for the whole run.
#pragma once

#include <string>

namespace nimbra {

// "ja" for a Japanese locale (LC_ALL, else LC_MESSAGES, else LANG, the first one
// set; "ja..." is Japanese), "en" for any other, and for none.
std::string LocaleLanguage();

// Takes the resources of the run's language and says which it is ("ja", "en").
// `option` is the --lang value ("ja", "en", or empty for none); it wins. Without
// it a satellite library beside the program wins (it replaces the program's
// resources, whatever its language), then the locale. English is the satellite in
// lang/en/ under `programFolder`, where the build and the package put it; when it
// cannot be loaded the program's own Japanese texts are used and `problem` says so.
std::string UseLanguage(const std::string& option, const std::string& programFolder, std::string* problem = nullptr);

// The language of the resources in use, as its catalogue says ("ja" for the
// program's own; empty for a satellite that does not say).
std::string CurrentLanguage();

}  // namespace nimbra
