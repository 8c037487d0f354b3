// The one export macro of the project's shared libraries: what a library marks
// with NIMBRA_EXPORT leaves it, everything else stays inside (the targets build
// with hidden visibility). A header may pick per OS; bodies never do.
#pragma once

#if defined(_WIN32)
#define NIMBRA_EXPORT __declspec(dllexport)
#else
#define NIMBRA_EXPORT __attribute__((visibility("default")))
#endif
