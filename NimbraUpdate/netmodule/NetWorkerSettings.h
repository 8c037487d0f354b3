// How the network-module worker runs, given to it when it starts, and what a run
// leaves for the core beyond the shared state of Globals.h.
#pragma once

#include <memory>
#include <string>

#include "common/AppHelpers.h"

namespace nimbra::net {

// Called on the worker's thread each time it sets g_netStep (after the store).
using NetStepObserver = void (*)(int step, void* context);

// Written by the worker before g_netResult leaves 1 and read only once it has: the
// same release/acquire pair that publishes g_lastErrorText publishes it.
struct NetWorkerReport {
    // The image that did not open, with the OS's reason ("<path>: <why>"); empty
    // when every image opened.
    std::string openProblem;
    // The image refused before anything was asked of the logger (it does not open,
    // is empty, does not fit its place); empty otherwise.
    std::string refusedImage;
};

// The defaults are the product's; tests shorten the waits.
struct NetWorkerSettings {
    std::string imageFolder;          // where the .imf files lie; empty: the program's folder
    int erasePauseMs = 10000;         // pause between the erase prompt and the first record
    int markerWaitMs = 80000;         // how long the start marker "$$$" may take
    NetStepObserver stepObserver = nullptr;
    void* stepObserverContext = nullptr;
    LogReceiver log;                  // where the worker's log lines go besides the log channel
    std::shared_ptr<NetWorkerReport> report;  // filled when the run fails; may be null
};

}  // namespace nimbra::net
