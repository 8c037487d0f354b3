#include "platform/UserState.h"

#include "platform/Files.h"
#include "platform/ProgramFolder.h"

namespace nimbra::platform {

// No sudo on Windows: an elevated program runs as the person who started it.
StateHome InvokingUserState(std::string* why) {
    StateHome home;
    home.folder = UserStateFolder(why);
    return home;
}

StateHome ChooseStateHome(long, const char*, const char*, const std::string&, const std::string& ownFolder,
                          std::string*) {
    StateHome home;
    home.folder = ownFolder;
    return home;
}

bool EnsureFolderOf(const std::string& path, long, long, std::string* why) { return EnsurePrivateFolder(path, why); }

bool FolderCouldBeOf(const std::string&, long, std::string*) { return true; }

bool GiveTo(const std::string&, long, long, std::string*) { return true; }

}  // namespace nimbra::platform
