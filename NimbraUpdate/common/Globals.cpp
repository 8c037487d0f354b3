/*
 * Defines the shared update state; the dialog data and the three strings are allocated once and
 * never freed, so no destructor runs at exit.
 */
#include "common/Globals.h"

namespace nimbra {

DialogData* const g_mainDialog = new DialogData;

bool g_logViewerFound = false;
std::atomic<int> g_mainResult{0};
std::atomic<int> g_netResult{0};
std::atomic<int> g_netStep{0};
std::atomic<std::uint32_t> g_deviceSerial{0};
std::atomic<std::uint16_t> g_comPort{0};
std::string& g_mainHexPath = *new std::string;
std::string& g_webImagePath = *new std::string;
std::string& g_lastErrorText = *new std::string;

}  // namespace nimbra
