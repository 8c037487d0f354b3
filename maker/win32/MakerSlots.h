// Where the 32-bit wrappers find the maker's functions: the import address table's
// slot of each, which the loader fills. The i686 import libraries name a function
// X's slot __imp__maker_X (maker/win32/CMakeLists.txt), so that no direct
// call of X can bind to the DLL past the wrappers. The 32-bit Linux test sets
// slots of its own, maker_X.
#pragma once

#if defined(_WIN32)
#define NIMBRA_MAKER_SLOT(fn) extern "C" const void* maker_slot_##fn __asm__("__imp__maker_" #fn)
#else
#define NIMBRA_MAKER_SLOT(fn) extern "C" const void* maker_slot_##fn __asm__("maker_" #fn)
#endif
