#include "core/Explain.h"

#include "common/AppHelpers.h"
#include "common/DialogView.h"
#include "common/Globals.h"
#include "common/ReasonWords.h"
#include "core/PortDiagnosis.h"
#include "core/UpdateCore.h"

namespace nimbra::core {

namespace {

// The status line keeps the product's text on its first line and the reason under it.
std::string Say(DialogView& view, const std::string& first, const std::string& reason, const std::string& boxExtra,
                bool box) {
    const std::string text = reason.empty() ? first : first + "\n" + reason;
    view.SetStatusText(text);
    if (!reason.empty()) WriteLog(reason);
    if (box) view.ShowMessageBox(boxExtra.empty() ? text : text + "\n" + boxExtra, BoxStyle::Ok);
    return text;
}

}  // namespace

void ExplainOutcome(DialogView& view, const RunOutcome& run, const std::string& statusNow) {
    std::string shown = statusNow;
    // The run log that neither the firmware folder nor the state folder took.
    const std::string nowhere =
        run.library.logProblem.empty() ? std::string() : FillTextFields(LoadMessage(3113), {run.library.logProblem});
    const auto reasonLine = [](const std::string& reason) {
        return reason.empty() ? std::string() : FillTextFields(LoadMessage(3200), {ReasonInRunLanguage(reason)});
    };
    switch (run.outcome) {
    case Outcome::MainFailed: {
        // A path too long for the library is refused before the library is called:
        // what it would say is an earlier run's.
        const bool tooLong = run.pathRefused;
        const std::string line = tooLong ? FillTextFields(LoadMessage(3212), {g_mainHexPath}) : reasonLine(run.library.reason);
        const std::string log = tooLong ? std::string() : run.library.logPath;
        shown = Say(view, FormatMessage(LoadMessage(1003), {run.code}), line,
                    log.empty() ? (tooLong ? std::string() : nowhere) : FillTextFields(LoadMessage(3201), {log}), true);
        break;
    }
    case Outcome::StandbyNotConfirmed:
        shown = Say(view, FormatMessage(LoadMessage(1003), {run.code}), LoadMessage(3202), "", true);
        break;
    case Outcome::NetFailed:
        // The worker's own boxes have been shown; the status line adds the file.
        if (!run.openProblem.empty())
            shown = Say(view, g_lastErrorText, FillTextFields(LoadMessage(3209), {run.openProblem}), "", false);
        break;
    case Outcome::VersionQueryFailed:
        shown = Say(view, LoadMessage(1009), reasonLine(g_lastErrorText), "", false);
        break;
    case Outcome::FileRefused:
        shown = run.text;
        view.SetStatusText(shown);
        break;
    case Outcome::Busy:
        shown = LoadMessage(1012) + "\n" + run.text;
        view.SetStatusText(shown);
        break;
    default: break;
    }
    // A path the library never saw leaves its words an earlier run's.
    if (!nowhere.empty() && !run.pathRefused) {
        view.SetStatusText(shown.empty() ? nowhere : shown + "\n" + nowhere);
        WriteLog(nowhere);
    }
}

}  // namespace nimbra::core
