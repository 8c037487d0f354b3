#include "core/Explain.h"

#include "common/AppHelpers.h"
#include "common/DialogView.h"
#include "common/Globals.h"
#include "core/PortDiagnosis.h"
#include "core/UpdateCore.h"

namespace nimbra::core {

namespace {

// The status line keeps the product's text on its first line and the reason under it.
void Say(DialogView& view, const std::string& first, const std::string& reason, const std::string& boxExtra,
         bool box) {
    const std::string text = reason.empty() ? first : first + "\n" + reason;
    view.SetStatusText(text);
    if (!reason.empty()) WriteLog(reason);
    if (box) view.ShowMessageBox(boxExtra.empty() ? text : text + "\n" + boxExtra, BoxStyle::Ok);
}

}  // namespace

void ExplainOutcome(DialogView& view, const RunOutcome& run) {
    const auto reasonLine = [](const std::string& reason) {
        return reason.empty() ? std::string() : FillTextFields(LoadMessage(3200), {reason});
    };
    switch (run.outcome) {
    case Outcome::MainFailed: {
        // A path too long for the library is refused before the library is called:
        // what it would say is an earlier run's.
        const bool tooLong = run.pathRefused;
        const std::string line = tooLong ? FillTextFields(LoadMessage(3212), {g_mainHexPath}) : reasonLine(run.library.reason);
        const std::string log = tooLong ? std::string() : run.library.logPath;
        Say(view, FormatMessage(LoadMessage(1003), {run.code}), line,
            log.empty() ? std::string() : FillTextFields(LoadMessage(3201), {log}), true);
        break;
    }
    case Outcome::StandbyNotConfirmed:
        Say(view, FormatMessage(LoadMessage(1003), {run.code}), LoadMessage(3202), "", true);
        break;
    case Outcome::NetFailed:
        // The worker's own boxes have been shown; the status line adds the file.
        if (!run.openProblem.empty()) Say(view, g_lastErrorText, FillTextFields(LoadMessage(3209), {run.openProblem}), "", false);
        break;
    case Outcome::VersionQueryFailed:
        Say(view, LoadMessage(1009), reasonLine(g_lastErrorText), "", false);
        break;
    case Outcome::FileRefused:
        view.SetStatusText(run.text);
        break;
    case Outcome::Busy:
        view.SetStatusText(LoadMessage(1012) + "\n" + run.text);
        break;
    default: break;
    }
}

}  // namespace nimbra::core
