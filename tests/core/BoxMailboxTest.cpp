// The boxes another thread asks a window for: shown on the window's thread, the
// answer back to the asker, and nobody left waiting once the window goes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/BoxMailbox.h"

using namespace nimbra::core;

namespace nimbra {
namespace {

// The window's thread as the test's own: posted jobs wait in a queue until run.
struct UiQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool refuse = false;
    std::vector<std::string> shown;  // the boxes shown, on this thread only

    bool Post(std::function<void()> job) {
        std::lock_guard lock(mutex);
        if (refuse) return false;
        jobs.push_back(std::move(job));
        cv.notify_all();
        return true;
    }
    std::function<void()> Next() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !jobs.empty(); });
        auto job = std::move(jobs.front());
        jobs.pop_front();
        return job;
    }
};

struct Fixture {
    UiQueue ui;
    BoxAnswer answer = BoxAnswer::Yes;
    BoxMailbox boxes{[this](std::function<void()> job) { return ui.Post(std::move(job)); },
                     [this](const std::string& text, BoxStyle) {
                         ui.shown.push_back(text);
                         return answer;
                     }};
};

TEST(BoxMailbox, BoxIsShownOnTheWindowThreadAndItsAnswerReachesTheAsker) {
    Fixture f;
    for (BoxAnswer answer : {BoxAnswer::Yes, BoxAnswer::No}) {
        f.answer = answer;
        auto asked = std::async(std::launch::async, [&] { return f.boxes.Ask("stop?", BoxStyle::YesNo); });
        f.ui.Next()();
        EXPECT_EQ(asked.get(), answer);
    }
    EXPECT_EQ(f.ui.shown, (std::vector<std::string>{"stop?", "stop?"}));
}

TEST(BoxMailbox, WindowGoingAnswersTheWaitingBoxWithOkAndShowsNothingMore) {
    Fixture f;
    auto asked = std::async(std::launch::async, [&] { return f.boxes.Ask("erase?", BoxStyle::YesNo); });
    auto job = f.ui.Next();  // posted, not yet shown
    f.boxes.Close();
    EXPECT_EQ(asked.get(), BoxAnswer::Ok);
    job();  // the toolkit runs it late: no box
    EXPECT_TRUE(f.ui.shown.empty());

    // Later boxes are not posted at all.
    EXPECT_EQ(f.boxes.Ask("again?", BoxStyle::YesNo), BoxAnswer::Ok);
    EXPECT_TRUE(f.ui.jobs.empty());
}

TEST(BoxMailbox, RefusedPostCountsAsOk) {
    Fixture f;
    f.ui.refuse = true;  // no window to post to yet
    EXPECT_EQ(f.boxes.Ask("no window", BoxStyle::YesNo), BoxAnswer::Ok);
    EXPECT_TRUE(f.ui.shown.empty());
}

}  // namespace
}  // namespace nimbra
