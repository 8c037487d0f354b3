// The command-link library's five functions on 32-bit x86: each call goes through
// NimbraForeignCall, right whether the maker built them cdecl or stdcall.
#include "maker/win32/ForeignCall.h"
#include "maker/KorvatSarnComm.h"
#include "maker/win32/MakerSlots.h"

using nimbra::foreign::Call;

NIMBRA_MAKER_SLOT(KorvatSarn_GetSerial);
NIMBRA_MAKER_SLOT(KorvatSarn_OpenUSBComm);
NIMBRA_MAKER_SLOT(KorvatSarn_SendComm);
NIMBRA_MAKER_SLOT(KorvatSarn_RecvComm);
NIMBRA_MAKER_SLOT(KorvatSarn_CloseComm);

extern "C" {

int KorvatSarn_GetSerial(uint32_t* serials, int capacity, uint16_t productId, int mode) {
    return Call(maker_slot_KorvatSarn_GetSerial, serials, capacity, productId, mode);
}

int KorvatSarn_OpenUSBComm(uint32_t serial) { return Call(maker_slot_KorvatSarn_OpenUSBComm, serial); }

int KorvatSarn_SendComm(uint32_t serial, const unsigned char* frame, int length) {
    return Call(maker_slot_KorvatSarn_SendComm, serial, frame, length);
}

int KorvatSarn_RecvComm(uint32_t serial, unsigned char* buffer, int capacity, int wait) {
    return Call(maker_slot_KorvatSarn_RecvComm, serial, buffer, capacity, wait);
}

int KorvatSarn_CloseComm(uint32_t serial) { return Call(maker_slot_KorvatSarn_CloseComm, serial); }

}  // extern "C"
