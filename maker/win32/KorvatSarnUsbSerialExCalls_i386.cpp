// The virtual-serial library's five functions on 32-bit x86: each call goes
// through NimbraForeignCall, right whether the maker built them cdecl or stdcall.
#include "maker/win32/ForeignCall.h"
#include "maker/KorvatSarnUsbSerialEx.h"
#include "maker/win32/MakerSlots.h"

using nimbra::foreign::Call;

// Each line declares maker_slot_X, a const void* whose symbol name MakerSlots.h chooses; the
// wrappers below read the callee's address from it at each call.
NIMBRA_MAKER_SLOT(KorvatSarnUsbSerialEx_OpenComm);
NIMBRA_MAKER_SLOT(KorvatSarnUsbSerialEx_ReadCommWait);
NIMBRA_MAKER_SLOT(KorvatSarnUsbSerialEx_WriteComm);
NIMBRA_MAKER_SLOT(KorvatSarnUsbSerialEx_FlushComm);
NIMBRA_MAKER_SLOT(KorvatSarnUsbSerialEx_CloseComm);

extern "C" {

// Five arguments, within Call's limit of eight; each int and the handleOut pointer become one
// stack word, in parameter order.
int KorvatSarnUsbSerialEx_OpenComm(int port, int rxSize, int txSize, int baud,
                                   KorvatSarnUsbSerialEx_Handle* handleOut) {
    return Call(maker_slot_KorvatSarnUsbSerialEx_OpenComm, port, rxSize, txSize, baud, handleOut);
}

// The handle type must be a pointer or an integer of at most four bytes, or Word's static_assert
// rejects it; the same holds in the three wrappers below.
int KorvatSarnUsbSerialEx_ReadCommWait(KorvatSarnUsbSerialEx_Handle handle, int waitMs, unsigned char* buffer,
                                       int count, int pollMs) {
    return Call(maker_slot_KorvatSarnUsbSerialEx_ReadCommWait, handle, waitMs, buffer, count, pollMs);
}

int KorvatSarnUsbSerialEx_WriteComm(KorvatSarnUsbSerialEx_Handle handle, const unsigned char* buffer, int length) {
    return Call(maker_slot_KorvatSarnUsbSerialEx_WriteComm, handle, buffer, length);
}

int KorvatSarnUsbSerialEx_FlushComm(KorvatSarnUsbSerialEx_Handle handle, int which) {
    return Call(maker_slot_KorvatSarnUsbSerialEx_FlushComm, handle, which);
}

int KorvatSarnUsbSerialEx_CloseComm(KorvatSarnUsbSerialEx_Handle handle) {
    return Call(maker_slot_KorvatSarnUsbSerialEx_CloseComm, handle);
}

}  // extern "C"
