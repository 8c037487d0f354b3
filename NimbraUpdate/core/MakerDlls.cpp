/*
 * Turns each problem that maker::LoadMakerDlls reports while loading the maker's DLLs into one
 * catalogue text, chosen by the kind of problem; builds for other platforms report none.
 */
#include "core/MakerDlls.h"

#include "common/AppHelpers.h"
#ifdef _WIN32
#include "maker/win32/DllLoading.h"
#endif

namespace nimbra::core {

#ifdef _WIN32
std::vector<std::string> MakerDllProblems() {
    std::vector<std::string> texts;
    for (const maker::DllProblem& p : maker::LoadMakerDlls()) {
        switch (p.kind) {
        case maker::DllProblem::Missing:
            // When p.ours is set, message 3526 is used; otherwise message 3521, whose four fields
            // take the DLL and the folder twice.
            texts.push_back(p.ours ? FillTextFields(LoadMessageOrOwn(3526), {p.dll, p.folder})
                                   : FillTextFields(LoadMessageOrOwn(3521), {p.dll, p.folder, p.dll, p.folder}));
            break;
        case maker::DllProblem::OtherBitness: {
            const std::string file = std::to_string(p.fileBits), own = std::to_string(p.ownBits);
            // The zip suggested follows the DLL's bitness: a 32-bit DLL points to the win32 zip,
            // and any other bitness to the win64 zip.
            const std::string zip = p.fileBits == 32 ? "NimbraUpdate-*-win32.zip" : "NimbraUpdate-*-win64.zip";
            texts.push_back(FillTextFields(LoadMessageOrOwn(3522), {p.dll, p.path, file, own, file, zip, own, p.dll}));
            break;
        }
        case maker::DllProblem::Unloadable:
            texts.push_back(FillTextFields(LoadMessageOrOwn(3523), {p.dll, p.path, p.error, p.dll}));
            break;
        }
    }
    return texts;
}
#else
std::vector<std::string> MakerDllProblems() { return {}; }
#endif

}  // namespace nimbra::core
