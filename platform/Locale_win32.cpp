#include "platform/Locale.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace nimbra::platform {

// Windows sets no LANG: the language of the user's interface.
std::string UserLanguage() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    if (LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) <= 0)
        return {};
    std::string code;
    for (const wchar_t* c = name; (*c >= L'a' && *c <= L'z') || (*c >= L'A' && *c <= L'Z'); ++c)
        code += static_cast<char>(*c | 0x20);
    return code;
}

}  // namespace nimbra::platform
