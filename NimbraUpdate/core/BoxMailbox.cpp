/*
 * Hands each Ask to the window's thread as a posted job, then blocks the asking thread on its own
 * Letter until the job, a failed post or Close answers it. Close marks the mailbox closed and
 * answers every letter in waiting_ with OK, all under mutex_. Each Ask removes its letter from
 * waiting_ after its wait ends.
 */
#include "core/BoxMailbox.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace nimbra::core {

struct BoxMailbox::Letter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    BoxAnswer answer = BoxAnswer::Ok;

    void Answer(BoxAnswer a) {
        std::lock_guard lock(mutex);
        // A later answer is dropped, whether it is Close after the box or the box after Close, so
        // the first answer stands.
        if (done) return;
        answer = a;
        done = true;
        cv.notify_all();
    }
};

BoxMailbox::BoxMailbox(Post post, Show show) : post_(std::move(post)), show_(std::move(show)) {}

BoxAnswer BoxMailbox::Ask(const std::string& text, BoxStyle style) {
    auto letter = std::make_shared<Letter>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return BoxAnswer::Ok;
        waiting_.push_back(letter);
    }
    // The job holds the letter and its own copy of `show`, not the mailbox.
    const bool posted = post_([letter, text, style, show = show_] {
        {
            std::lock_guard lock(letter->mutex);
            if (letter->done) return;  // the window is going: answered already
        }
        letter->Answer(show(text, style));
    });
    if (!posted) letter->Answer(BoxAnswer::Ok);

    BoxAnswer answer;
    {
        std::unique_lock lock(letter->mutex);
        letter->cv.wait(lock, [&] { return letter->done; });
        answer = letter->answer;
    }
    std::lock_guard lock(mutex_);
    std::erase(waiting_, letter);
    return answer;
}

void BoxMailbox::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& letter : waiting_) letter->Answer(BoxAnswer::Ok);
}

}  // namespace nimbra::core
