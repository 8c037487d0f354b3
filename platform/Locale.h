// The language the user reads, as the OS states it. The choice of the program's
// texts (Language.h) asks only this. Locale_posix.cpp: the locale variables;
// Locale_win32.cpp: the language of the user's interface.
#pragma once

#include <string>

namespace nimbra::platform {

// The user's language as a lower-case ISO 639-1 code ("ja", "en", "de", ...);
// "en" for the C and POSIX locales; empty when the OS says nothing.
std::string UserLanguage();

}  // namespace nimbra::platform
