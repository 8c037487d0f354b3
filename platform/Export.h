// The one export macro of the project's shared libraries: what a library marks
// with NIMBRA_EXPORT leaves it, everything else stays inside (the targets build
// with hidden visibility). A caller of a DLL marks the same declarations with
// NIMBRA_IMPORT: the calls then go through the import table's slot directly, and
// data could be imported at all. A header may pick per OS; bodies never do.
#pragma once

#if defined(_WIN32)
#define NIMBRA_EXPORT __declspec(dllexport)
#define NIMBRA_IMPORT __declspec(dllimport)
#else
#define NIMBRA_EXPORT __attribute__((visibility("default")))
#define NIMBRA_IMPORT
#endif
