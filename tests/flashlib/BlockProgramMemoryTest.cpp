// The block cases over an in-memory line: the protocol alone, as it runs on any OS.
#include "BlockSteps.h"

using flashtest::BlockSteps;

namespace {

class MemoryLoaderLine final : public flashtest::LoaderLine {
public:
    std::unique_ptr<flashtest::FakeBootLoader> Loader(flashtest::FakeBootLoader::Responder responder) override {
        auto loader = std::make_unique<flashtest::FakeBootLoader>(std::move(responder));
        memory_.Attach(loader.get());
        return loader;
    }
    nimbra::flash::Line& line() override { return memory_; }

private:
    flashtest::MemoryLine memory_;
};

INSTANTIATE_TEST_SUITE_P(Lines, BlockSteps,
                         ::testing::Values(flashtest::LineKind{
                             "Memory", [] { return std::unique_ptr<flashtest::LoaderLine>(new MemoryLoaderLine); }}),
                         flashtest::LineKindName);

}  // namespace
