// Message boxes that a thread other than the window's asks for (the network-module
// worker): the box is shown on the window's thread and the asking thread waits for
// its answer. Once the window goes, every waiting box and every later one counts as
// answered with OK, so that the worker never waits for a window that is gone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/DialogView.h"

namespace nimbra::core {

class BoxMailbox {
public:
    // Shows a box on the window's thread and returns its answer.
    using Show = std::function<BoxAnswer(const std::string& text, BoxStyle style)>;
    // Hands a job to the window's thread; false when it cannot (no window yet, the
    // post refused): the box then counts as answered with OK.
    using Post = std::function<bool(std::function<void()> job)>;

    BoxMailbox(Post post, Show show);
    BoxMailbox(const BoxMailbox&) = delete;
    BoxMailbox& operator=(const BoxMailbox&) = delete;

    // Called on the asking thread; blocks until the box is answered or Close().
    BoxAnswer Ask(const std::string& text, BoxStyle style);
    // Answers the waiting boxes with OK and refuses new ones. A job already posted
    // shows nothing when it runs after this.
    void Close();

private:
    struct Letter;

    Post post_;
    Show show_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Letter>> waiting_;
    bool closed_ = false;
};

}  // namespace nimbra::core
