// The fixture of the block programming and verify cases (BlockProgramTest.cpp).
// The cases run over every kind of line a program instantiates them with: an
// in-memory line on every OS, a pty and the platform's serial port on Linux.
#pragma once

#include "FakeBootLoader.h"
#include "flashlib/FlashCore.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace flashtest {

// A line with a stand-in loader at its far end.
class LoaderLine {
public:
    virtual ~LoaderLine() = default;
    // Opens the line in the test's own folder. Fails fatally: call through
    // ASSERT_NO_FATAL_FAILURE.
    virtual void Open(const std::string& dir) { (void)dir; }
    // A loader answering with `responder`; it serves the line until it is destroyed.
    virtual std::unique_ptr<FakeBootLoader> Loader(FakeBootLoader::Responder responder) = 0;
    virtual nimbra::flash::Line& line() = 0;
};

struct LineKind {
    const char* name;  // the test's name suffix
    std::unique_ptr<LoaderLine> (*make)();
};

class BlockSteps : public ::testing::TestWithParam<LineKind> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        loaderLine_ = GetParam().make();
        ASSERT_NO_FATAL_FAILURE(loaderLine_->Open(dir_.path()));
        status_ = nimbra::flash::ThreadStatus(true);
        ASSERT_NE(status_, nullptr);
        *status_ = nimbra::flash::UpdateStatus{};
    }
    void TearDown() override {
        nimbra::platform::SetThreadMessagePump(nullptr, nullptr);
        loaderLine_.reset();
    }

    // The stand-in loader at the other end of the line under test.
    std::unique_ptr<FakeBootLoader> Loader(FakeBootLoader::Responder responder = FakeBootLoader::Healthy) {
        return loaderLine_->Loader(std::move(responder));
    }
    nimbra::flash::Line& line() { return loaderLine_->line(); }
    // Records every percent value of a run it is passed to in percents_.
    nimbra::flash::PercentObserver Percents() {
        return {[](void* c, int p) { static_cast<std::vector<int>*>(c)->push_back(p); }, &percents_};
    }

    // An image whose listed blocks hold data (block i filled with i + 1) and the rest 0xFF.
    std::string ImageFile(int blocks, std::initializer_list<int> used, std::size_t trim = 0) {
        using nimbra::flash::kBlockSize;
        image_.assign(static_cast<std::size_t>(blocks) * kBlockSize - trim, 0xFF);
        for (int b : used)
            for (std::size_t k = 0; k < kBlockSize && b * kBlockSize + k < image_.size(); k += 3)
                image_[b * kBlockSize + k] = static_cast<std::uint8_t>(b + 1);
        const std::string path = dir_ / "fw.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image_.data()),
                                                    static_cast<std::streamsize>(image_.size()));
        return path;
    }

    // The blocks that got a command, in order, and how many data frames each got.
    static std::vector<std::pair<int, int>> Blocks(const std::vector<Frame>& frames) {
        std::vector<std::pair<int, int>> out;
        for (const Frame& f : frames) {
            if (f.first == nimbra::flash::SOH)
                out.push_back({(f.payload[1] << 16 | f.payload[2] << 8 | f.payload[3]) / 2048, 0});
            else if (!out.empty())
                ++out.back().second;
        }
        return out;
    }

    nimbra::testsupport::TempDir dir_{"nblk"};
    std::unique_ptr<LoaderLine> loaderLine_;
    nimbra::flash::UpdateStatus* status_ = nullptr;
    std::vector<int> percents_;
    std::vector<std::uint8_t> image_;
};

inline void PrintTo(const LineKind& kind, std::ostream* os) { *os << kind.name; }
inline std::string LineKindName(const ::testing::TestParamInfo<LineKind>& info) { return info.param.name; }

}  // namespace flashtest
