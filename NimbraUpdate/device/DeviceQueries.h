// The four questions the program asks a logger over its command link.
#pragma once

#include "common/Globals.h"
#include "device/UpDateMng.h"  // ReadUpDateMngTitle, ReadUpDateMng, DecideUpdateType

namespace nimbra::device {

// UpdateType (>= 0), or kFirmVerQueryFailed / kFirmVerNoNetVersion (Globals.h).
int GetFirmVer(DialogData& dlg);
// 0 the logger answered and is ready; -1 otherwise.
int Sb_Confirm_Standby();
// kPowerAcAdapter, kPowerBattery, or kPowerNotReported when the query failed
// (Globals.h).
int GetNimbraStatus();
// 0 the logger switched its network module to update mode; -1 otherwise.
int SendIChipUpdateRequest();

}  // namespace nimbra::device
