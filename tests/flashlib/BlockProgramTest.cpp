// Block programming and verify against a stand-in boot loader that records every
// frame it receives. The cases are instantiated per kind of line: over an in-memory
// line (the protocol alone, as it runs on any OS) in BlockProgramMemoryTest.cpp, over
// a real pty and the platform's serial port in BlockProgramPtyTest.cpp.
#include "BlockSteps.h"

#include <fstream>

using namespace nimbra::flash;
using flashtest::BlockSteps;
using flashtest::FakeBootLoader;
using flashtest::Frame;
using Bytes = std::vector<std::uint8_t>;

namespace {

TEST_P(BlockSteps, BlankBlocksAreSkippedAndPercentRunsPerBlock) {
    const std::string path = ImageFile(6, {0, 1, 5});
    const auto loader = Loader();
    EXPECT_EQ(Programming(line(), path, 512, nullptr, Percents()), 6);
    EXPECT_EQ(percents_, (std::vector<int>{0, 16, 33, 50, 66, 83}));
    EXPECT_EQ(status_->percent, 83);

    auto frames = loader->Frames();
    using P = std::vector<std::pair<int, int>>;
    EXPECT_EQ(Blocks(frames), (P{{0, 8}, {1, 8}, {5, 8}}));
    // The data frames carry the image: block 5's bytes, ETB on frames 0..6, ETX on 7.
    Bytes sent;
    for (std::size_t i = frames.size() - 8; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].last, i + 1 == frames.size() ? ETX : ETB);
        sent.insert(sent.end(), frames[i].payload.begin(), frames[i].payload.end());
    }
    EXPECT_EQ(sent, Bytes(image_.begin() + 5 * 2048, image_.begin() + 6 * 2048));

    percents_.clear();
    EXPECT_EQ(Verify(line(), path, 6, nullptr, Percents()), 0);
    frames = loader->Frames();
    EXPECT_EQ(frames.size(), 2 * 27u);
    EXPECT_EQ(frames[27].payload[0], 0x13);
    EXPECT_EQ(percents_, (std::vector<int>{0, 16, 33, 50, 66, 83}));
}

TEST_P(BlockSteps, CancelTakesEffectAtTheNextBlockBoundary) {
    const std::string path = ImageFile(5, {0, 1, 2, 3, 4});
    const auto loader = Loader();
    // The pump runs before every write: cancel while block 3 is under way.
    struct Ctx {
        UpdateStatus* status;
    } ctx{status_};
    nimbra::platform::SetThreadMessagePump(
        [](void* c) {
            auto* s = static_cast<Ctx*>(c)->status;
            if (s->percent == 60) s->cancel = 1;
        },
        &ctx);
    EXPECT_EQ(Programming(line(), path, 512), -13);
    using P = std::vector<std::pair<int, int>>;
    EXPECT_EQ(Blocks(loader->Frames()), (P{{0, 8}, {1, 8}, {2, 8}, {3, 8}}));
    EXPECT_EQ(status_->percent, 60);

    status_->cancel = 1;
    EXPECT_EQ(Verify(line(), path, 5), -11);
}

TEST_P(BlockSteps, RefusedDataFrameEndsOnlyItsBlock) {
    const std::string path = ImageFile(5, {0, 1, 2, 3, 4});
    int dataFrames = 0;
    const auto loader = Loader([&](const Frame& f, std::uint8_t command) {
        if (f.first == STX && ++dataFrames == 17) return flashtest::Status({0x06, 0x15});  // block 2, frame 0
        return FakeBootLoader::Healthy(f, command);
    });
    EXPECT_EQ(Programming(line(), path, 512), -11);
    using P = std::vector<std::pair<int, int>>;
    EXPECT_EQ(Blocks(loader->Frames()), (P{{0, 8}, {1, 8}, {2, 1}, {3, 1}, {4, 1}}));
}

TEST_P(BlockSteps, StepCodesFromTheLoadersAnswers) {
    const std::string path = ImageFile(2, {0, 1});
    struct Case {
        const char* name;
        bool verify;
        int commandAnswer;  // 0 healthy, 1 NAK, 2 broken frame
        int dataAnswer;
        int finalAnswer;
        int result;
    } cases[] = {
        {"program command refused", false, 1, 0, 0, -7},
        {"program command status broken", false, 2, 0, 0, -6},
        {"program data status broken", false, 0, 2, 0, -10},
        {"program final status broken", false, 0, 0, 2, -9},
        {"program final status refused", false, 0, 0, 1, -12},
        {"verify command refused", true, 1, 0, 0, -6},
        {"verify command status broken", true, 2, 0, 0, -5},
        {"verify data status broken", true, 0, 2, 0, -9},
        {"verify data refused", true, 0, 1, 0, -10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto loader = Loader([&](const Frame& f, std::uint8_t command) {
            const auto pick = [](int how, flashtest::FakeBootLoader::Responder::result_type ok) {
                if (how == 0) return ok;
                if (how == 1) {
                    ok[ok.size() - 3] = 0x15;  // last status byte refused, sum fixed below
                    ok[ok.size() - 2] = static_cast<std::uint8_t>(ok[ok.size() - 2] - (0x15 - 0x06));
                    return ok;
                }
                ok[ok.size() - 1] = ETB;  // broken end
                return ok;
            };
            if (f.first == SOH) return pick(c.commandAnswer, flashtest::Status({0x06}));
            auto a = pick(c.dataAnswer, flashtest::Status({0x06, 0x06}));
            if (f.last == ETX && command == 0x40) {
                auto fin = pick(c.finalAnswer, flashtest::Status({0x06}));
                a.insert(a.end(), fin.begin(), fin.end());
            }
            return a;
        });
        const int r = c.verify ? Verify(line(), path, 2) : Programming(line(), path, 512);
        EXPECT_EQ(r, c.result);
    }
}

TEST_P(BlockSteps, ImageSizeLimitsAndEdgeImages) {
    const auto loader = Loader();
    // 256 blocks fit 512 KiB, 257 do not; all blank sends nothing and does not divide by zero.
    EXPECT_EQ(Programming(line(), ImageFile(256, {}), 512), 0);
    EXPECT_EQ(Programming(line(), ImageFile(257, {}), 512), -3);
    percents_.clear();
    EXPECT_EQ(Programming(line(), ImageFile(3, {}), 512, nullptr, Percents()), 0);
    EXPECT_EQ(percents_, (std::vector<int>{0, 100, 200}));
    EXPECT_EQ(Verify(line(), dir_ / "fw.bin", 0), 0);
    EXPECT_TRUE(loader->Frames().empty());

    // 2049 bytes are two blocks, the second one byte and 2047 bytes of 0xFF.
    std::ofstream(dir_ / "odd.bin", std::ios::binary) << std::string(2049, '\x5A');
    Bytes image;
    ASSERT_EQ(LoadImage(dir_ / "odd.bin", &image), 0);
    ASSERT_EQ(image.size(), 4096u);
    EXPECT_EQ(image[2048], 0x5A);
    EXPECT_EQ(image[2049], 0xFF);
    EXPECT_EQ(LastUsedBlocks(image), 2);
    EXPECT_EQ(Programming(line(), dir_ / "none.bin", 512), -1);
    EXPECT_EQ(Verify(line(), dir_ / "none.bin", 1), -1);
}

}  // namespace
