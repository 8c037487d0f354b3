// Whose state a run keeps, and where. A run under sudo is the invoking person's
// run: what it records (the record of unfinished writes) must be found by that
// person's own runs and stay theirs, not land in root's home where they never look.
#pragma once

#include <string>

namespace nimbra::platform {

struct StateHome {
    std::string folder;  // where the records lie; empty when none can be named
    long uid = -1;       // whose files they are: -1 this process's own user
    long gid = -1;
};

// POSIX: root running under sudo for another user (SUDO_UID not 0): that user's
// ~/.local/state/nimbra-update and ids (their home from the user database, which
// must be there); else UserStateFolder() and the process's own. Windows:
// UserStateFolder(). `why` says why no folder could be named.
StateHome InvokingUserState(std::string* why = nullptr);

// The rule above on its parts: the effective uid, the values of SUDO_UID and
// SUDO_GID (null when unset), the invoking user's home ("" when unknown) and the
// process's own state folder.
StateHome ChooseStateHome(long euid, const char* sudoUid, const char* sudoGid, const std::string& sudoHome,
                          const std::string& ownFolder, std::string* why);

// `path` is a folder of the user `uid` (-1: this process's) that no one else may
// use, made with its missing parents (theirs as well) when it is not there. A link,
// another user's folder or one open to others is refused with `why`
// ("<path>: belongs to another user").
bool EnsureFolderOf(const std::string& path, long uid, long gid, std::string* why);

// Whether EnsureFolderOf would take `path` and a record could be written there,
// asked without making anything (a dry run writes nothing): the folder, or the
// nearest folder above it that is there, takes new files and its disk has room.
// Best effort; false with `why` as EnsureFolderOf says it.
bool FolderCouldBeOf(const std::string& path, long uid, std::string* why);

// Gives the file at `path` (not what a link leads to) to `uid`/`gid`; nothing to do
// for -1. False with `why`.
bool GiveTo(const std::string& path, long uid, long gid, std::string* why);

}  // namespace nimbra::platform
