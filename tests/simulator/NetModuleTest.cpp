#include <cstring>
#include <thread>

#include "SimTestUtil.h"

using namespace simtest;
using nimbra::sim::Mode;

namespace {

class NetModule : public SimFixture {
protected:
    // ICHIP over the command link, then the port at 115200 8N1 and the "$$$".
    int EnterUpdateMode() {
        LinkResult r = Link(IchipFrame());
        if (r.open != 0 || Item(r.answer, "STATUS") != "0-0") return -1;
        int fd = OpenTty(Com(), 115200, false);
        if (fd < 0) return -1;
        if (ReadBytes(fd, 3, 3000) != Bytes{'$', '$', '$'}) return -1;
        return fd;
    }
    // Sends `b` and reads one prompt.
    Bytes Send(int fd, const Bytes& b, int idleMs = 1000) {
        WriteBytes(fd, b);
        return ReadBytes(fd, 1, idleMs);
    }
    static Bytes Record(std::uint32_t addr, const Bytes& data) {
        char hdr[32];
        std::snprintf(hdr, sizeof hdr, "D %x,%zx:", addr, data.size() / 2);
        Bytes r(hdr, hdr + std::strlen(hdr));
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }
};

const Bytes kPrompt{'>'};

// A whole module update as the product runs it: erase, records (one of odd length),
// closing command; the store, the records and the reported version follow.
TEST_F(NetModule, StoresRecordsAndReportsTheNewVersion) {
    StartSim();
    int fd = EnterUpdateMode();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sim_->CurrentMode(), Mode::NetModuleUpdate);
    EXPECT_EQ(Link(RuinfFrame()).open, 1) << "no command link during the module's update";

    EXPECT_EQ(Send(fd, {'\r'}), kPrompt);
    EXPECT_EQ(Send(fd, {'\r'}), kPrompt) << "every CR is answered";
    Bytes erase(64, 0);
    const std::string text = "E 4,5,6,7,8,9,10,11,12,13,14,15,18,19,20,21\r";
    std::copy(text.begin(), text.end(), erase.begin());
    EXPECT_EQ(Send(fd, erase), kPrompt);

    Bytes image(5000);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const std::string tag = std::string(nimbra::sim::kNetVersionMarker) + "3.14";
    std::memcpy(image.data() + 700, tag.c_str(), tag.size() + 1);
    image.push_back(0x5A);  // odd length: the last record's count drops it, the byte still goes
    const std::uint32_t load = 0x10000000;
    for (std::size_t off = 0; off < image.size(); off += 2048) {
        Bytes chunk(image.begin() + static_cast<std::ptrdiff_t>(off),
                    image.begin() + static_cast<std::ptrdiff_t>(std::min(off + 2048, image.size())));
        ASSERT_EQ(Send(fd, Record(load + static_cast<std::uint32_t>(off), chunk)), kPrompt) << off;
    }
    Bytes web(100, 0x77);
    ASSERT_EQ(Send(fd, Record(0x100F0000, web)), kPrompt);
    WriteBytes(fd, {'S', '\r', 0});
    ::close(fd);

    sim_->WaitForMode(0, Mode::NormalFirmware, std::chrono::seconds(2));
    EXPECT_EQ(sim_->CurrentMode(), Mode::NormalFirmware);
    Bytes stored = sim_->NetBytes(0, load, 5000);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), image.begin()));
    EXPECT_EQ(sim_->NetBytes(0, load + 5000, 1), Bytes{0xFF}) << "the trailing odd byte is not stored";
    EXPECT_EQ(sim_->NetBytes(0, 0x100F0000, 100), web);
    auto recs = sim_->NetRecords(0);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0], (std::pair<std::uint32_t, std::size_t>{load, 2048}));
    EXPECT_EQ(recs[2], (std::pair<std::uint32_t, std::size_t>{load + 4096, 904}));
    EXPECT_EQ(sim_->LastNetEraseCommand(0), std::string(erase.begin(), erase.end()));

    LinkResult r = Link(RuinfFrame());
    ASSERT_EQ(r.open, 0);
    EXPECT_EQ(Item(r.answer, "NETV"), "3.14");

    // The evidence on disk holds the same bytes.
    const std::string ev = bus_ + "/evidence";
    ASSERT_TRUE(sim_->WriteEvidence(ev));
    EXPECT_EQ(std::filesystem::file_size(ev + "/flash.bin"), nimbra::sim::kFlashSize);
    EXPECT_EQ(std::filesystem::file_size(ev + "/net-10000000.bin"), 5000u);
    EXPECT_EQ(std::filesystem::file_size(ev + "/net-100f0000.bin"), 100u);
    EXPECT_EQ(std::filesystem::file_size(ev + "/net-erase.bin"), 64u);
    EXPECT_GT(std::filesystem::file_size(ev + "/transcript.txt"), 0u);

    // A web-only erase leaves the firmware area, and so the reported version, alone.
    fd = EnterUpdateMode();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Send(fd, {'\r'}), kPrompt);
    Bytes eraseWeb(64, 0);
    const std::string webText = "E 18,19,20,21\r";
    std::copy(webText.begin(), webText.end(), eraseWeb.begin());
    EXPECT_EQ(Send(fd, eraseWeb), kPrompt);
    EXPECT_EQ(sim_->NetBytes(0, 0x100F0000, 1), Bytes{0xFF});
    EXPECT_EQ(sim_->NetBytes(0, load, 1), Bytes{image[0]});
    ::close(fd);
    // A reset also ends the update mode; the restarted firmware still reports 3.14.
    ASSERT_EQ(Gpio(1, 0), 0);
    ASSERT_EQ(Gpio(1, 1), 0);
    EXPECT_EQ(Item(Link(RuinfFrame()).answer, "NETV"), "3.14");
}

// "$$$" waits for the product's port: it is not lost to the purge that follows the open.
TEST_F(NetModule, DollarFollowsTheOpenOfThePort) {
    nimbra::sim::Timing t;
    t.dollarDelayMs = 0;
    StartSim({}, t);
    ASSERT_EQ(Item(Link(IchipFrame()).answer, "STATUS"), "0-0");
    sim_->Sync();  // the module is in update mode before the port opens
    int fd = OpenTty(Com(), 115200, false);  // opens, then purges
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ReadBytes(fd, 3, 3000), (Bytes{'$', '$', '$'}));
    ::close(fd);
}

// Fault line-stall: from record 1's header on the simulator stops reading the line, so
// the product's writes back up in the kernel's buffer and its port stops taking bytes;
// clearing the fault lets everything through, nothing lost.
TEST_F(NetModule, LineStallBacksUpTheProductsWrites) {
    StartSim();
    ASSERT_TRUE(sim_->AddFault(0, "line-stall:record=1"));
    int fd = EnterUpdateMode();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Send(fd, {'\r'}), kPrompt);
    Bytes erase(64, 0);
    std::memcpy(erase.data(), "E 4,5\r", 6);
    ASSERT_EQ(Send(fd, erase), kPrompt);
    ASSERT_EQ(Send(fd, Record(0x10000000, Bytes(2048, 'A'))), kPrompt);

    // Records of 2 KiB each until the port refuses more (its fd is non-blocking).
    Bytes stream;
    int records = 0;
    for (; stream.size() < (1u << 18); ++records) {
        Bytes r = Record(0x10000800 + 2048u * static_cast<std::uint32_t>(records), Bytes(2048, '5'));
        stream.insert(stream.end(), r.begin(), r.end());
    }
    std::size_t written = 0;
    while (written < stream.size()) {
        ssize_t w = ::write(fd, stream.data() + written, std::min<std::size_t>(4096, stream.size() - written));
        if (w < 0) {
            ASSERT_EQ(errno, EAGAIN);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) break;  // no room for 300 ms: backed up
            continue;
        }
        written += static_cast<std::size_t>(w);
    }
    ASSERT_LT(written, stream.size()) << "the line never backed up";
    EXPECT_EQ(ReadBytes(fd, 1, 300), Bytes{}) << "no prompt while stalled";
    EXPECT_EQ(sim_->NetRecords(0).size(), 1u);
    const auto transcript = sim_->Transcript(0);
    EXPECT_TRUE(std::any_of(transcript.begin(), transcript.end(), [](const std::string& l) {
        return l.find("line-stall") != std::string::npos && l.find("no more bytes") != std::string::npos;
    }));

    // Released: the backed-up bytes and the rest go through, one prompt per record.
    sim_->ClearFaults(0);
    std::size_t prompts = 0;
    std::thread reader([&] { prompts = ReadBytes(fd, static_cast<std::size_t>(records), 2000).size(); });
    EXPECT_TRUE(WriteBytes(fd, Bytes(stream.begin() + static_cast<std::ptrdiff_t>(written), stream.end())));
    reader.join();
    ::close(fd);
    EXPECT_EQ(prompts, static_cast<std::size_t>(records));
    EXPECT_EQ(sim_->NetRecords(0).size(), static_cast<std::size_t>(records) + 1);
    EXPECT_EQ(sim_->NetBytes(0, 0x10000800 + 2048u * static_cast<std::uint32_t>(records) - 2, 2), (Bytes{'5', '5'}));
}

}  // namespace
