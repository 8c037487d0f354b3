#include "platform/Locale.h"

#include <cstdlib>

namespace nimbra::platform {

// The variables in the order POSIX gives them weight for messages. The locale need
// not be installed: a user whose LANG says Japanese reads Japanese, whether or not
// the C library could load that locale.
std::string UserLanguage() {
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (!v || !*v) continue;
        const std::string value = v;
        if (value == "C" || value == "POSIX" || value.rfind("C.", 0) == 0) return "en";
        std::string code;
        for (char c : value) {
            if (c < 'A' || (c > 'Z' && c < 'a') || c > 'z') break;
            code += static_cast<char>(c | 0x20);
        }
        return code;
    }
    return {};
}

}  // namespace nimbra::platform
