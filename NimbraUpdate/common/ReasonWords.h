// The flash library's reasons in the run's language. The library says why a run
// failed in one line of English words (its interface's language); a person under
// a Japanese locale reads them in Japanese. The run log keeps its own lines.
#pragma once

#include <string>

namespace nimbra {

// `reason` (the library's English words, clauses joined by "; ") in Japanese.
// Names (files, ports, folders) and the system's own error texts are kept as they
// are; a clause of a form not known here stays English.
std::string ReasonInJapanese(const std::string& reason);

// `reason` in the language of the texts in use: Japanese for the Japanese
// catalogue, else as the library gave it.
std::string ReasonInRunLanguage(const std::string& reason);

}  // namespace nimbra
