// Why a logger's port cannot be used: the answers a person needs when a logger is
// plugged in but its port does not open. Shared by the window and the command
// line: `message` is the command line's text, PortProblemText the window's, both
// in the language of the resources in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbra::core {

struct PortProblem {
    enum Kind { Permission, HeldElsewhere, Other } kind = Other;
    int com = 0;
    std::string path;                  // the tty
    std::vector<std::string> holders;  // HeldElsewhere: "1234 (minicom)", when they can be found
    std::string group;                 // Permission: the tty's group, when known
    int error = 0;                     // the OS's error number of the failed open or lock
    std::string errorText;             // the OS's text of it, in English
    std::string userErrorText;         // the same in the user's language, where the OS has it
    std::string message;               // what to tell the user, with what to do
};

// The COM numbers of the bridges with the logger's product id, whether or not they
// can be opened now: the virtual bus entries, or the USB ttys in sysfs.
std::vector<int> CandidatePorts(std::uint16_t productId);

// Opens each candidate the way the flash library does and explains each failure.
// A candidate with no device behind it now (a bridge the registry remembers but
// that is unplugged) is no problem to explain: it is not there.
std::vector<PortProblem> DiagnosePorts(std::uint16_t productId);

// The window's text for one problem (messages 3000 to 3003): %d the COM number,
// %s the holders, the group or the OS's error.
std::string PortProblemText(const PortProblem& p);

// Whether the logger's port is held by another update run (one that holds an update
// lock, UpdateLock.h): 1 with `holder` naming it ("nimbra-update (pid 1234)"); 0 a
// port of the logger is held by something else or is free now (it may have been
// held a moment ago); -1 no port of the logger, or none that an update could hold
// (no permission, another error). Where the OS names no holder of a port (Windows),
// a port held while an update lock is held counts as held by that update.
int PortHeldByUpdate(std::uint16_t productId, std::string& holder);

// The processes that hold `path` open or locked ("1234 (minicom)"), best effort.
std::vector<std::string> ProcessesHolding(const std::string& path);

}  // namespace nimbra::core
