/*
 * Drives CommandLinkModel directly, without a simulator process. Each exchange opens a link id,
 * feeds the request bytes at a fixed start time, collects whatever TakeDue reports as due and
 * closes the id. Answer decodes the returned bytes into r and key/value items, so each case can be
 * compared as a table row. The tests cover which modes let the link open, how whole or
 * byte-by-byte requests are answered or failed, and how fault specs delay, silence or reshape
 * answers, with Deadline giving the time of the next pending reply.
 */
#include <optional>

#include "simulator/CommandLinkModel.h"
#include "ModelTestUtil.h"

using namespace modeltest;
using nimbra::sim::CommandLinkModel;
using nimbra::sim::kNever;
using nimbra::sim::Mode;

namespace {

// The explicit length 14 keeps the embedded zero byte. Splitting the literal before "1" stops the
// hex escape from swallowing that digit. The item reads MODE, '=', a two-byte little-endian length
// of 1, then "1", which is the layout Answer parses.
const std::string kIchip1("ICHIP:MODE=\x01\x00" "1", 14);
const std::string kIchip2("ICHIP:MODE=\x01\x00" "2", 14);


// The reply read as the client does: r, then the items of the answer ("<none>" when absent).
struct Answer {
    std::int32_t r = 0;
    std::map<std::string, std::string> items;
    bool sumOk = false;

    explicit Answer(const Bytes& b) {
        // The first four bytes are r, little-endian. Zero or a negative value, such as a receive
        // failure, carries no answer, so parsing stops there.
        r = static_cast<std::int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
        if (r <= 0) return;
        const Bytes a(b.begin() + 4, b.end());
        // After r, a[2..3] holds the payload length n, the payload starts at a[4], and a 16-bit
        // little-endian byte sum follows it.
        const std::size_t n = a[2] | (a[3] << 8);
        unsigned sum = 0;
        for (std::size_t i = 0; i < n; ++i) sum += a[4 + i];
        // A good answer needs r to cover the 4 header bytes, the n payload bytes and the 2 sum
        // bytes: for n = 20, r must be 26.
        sumOk = static_cast<std::size_t>(r) == n + 6 && (sum & 0xFFFF) == static_cast<unsigned>(a[4 + n] | (a[5 + n] << 8));
        // Items start after the first ':' of the payload.
        std::size_t p = 4;
        while (p < 4 + n && a[p] != ':') ++p;
        for (++p; p < 4 + n;) {
            std::size_t eq = p;
            while (a[eq] != '=') ++eq;
            // Each item is a key, '=', a two-byte little-endian length l and then l value bytes,
            // so the next key starts at eq + 3 + l.
            const std::size_t l = a[eq + 1] | (a[eq + 2] << 8);
            items[std::string(a.begin() + p, a.begin() + eq)] = std::string(a.begin() + eq + 3, a.begin() + eq + 3 + l);
            p = eq + 3 + l;
        }
    }
    std::string Item(const std::string& key) const { return items.count(key) ? items.at(key) : "<none>"; }
};

class CommandLinkModelTest : public ModelFixture {
protected:
    // One exchange in normal firmware: open, the request in `chunk`-byte pieces, then
    // what is due at `at` (default: at once).
    std::optional<CommandLinkModel::Reply> Exchange(const Bytes& request, std::size_t chunk = 4096,
                                                     TimePoint at = kT0) {
        // A fresh id per call keeps one exchange's state from leaking into the next.
        const int id = nextId_++;
        EXPECT_EQ(model_.Open(id, Mode::NormalFirmware), 0);
        // Every chunk is stamped kT0, so a reply's due time depends only on the model and its
        // faults. The last chunk may be shorter than the others.
        for (std::size_t i = 0; i < request.size(); i += chunk)
            model_.Receive(id, request.data() + i, std::min(chunk, request.size() - i), kT0, Mode::NormalFirmware,
                           values_);
        // When nothing is due at `at`, the result is an empty optional, and a pending reply stays
        // queued for a later TakeDue.
        auto reply = model_.TakeDue(at);
        if (reply) {
            EXPECT_EQ(reply->id, id);
        }
        model_.Close(id);
        return reply;
    }

    int nextId_ = 1;
    CommandLinkModel::Values values_{"1.30", "2.00", "1"};
    CommandLinkModel model_{faults_, notes_};
};

// The link opens only while a firmware runs: refused in reset, in the boot loader and
// while the module is updated; opened, but never answered, when no firmware starts.
TEST_F(CommandLinkModelTest, OpensWhileTheFirmwareRuns) {
    // Open returns 0 when the link opens and 1 when the mode refuses it. A value of 2, seen below,
    // is a refusal caused by a fault.
    const struct {
        Mode mode;
        std::uint8_t verdict;
    } cases[] = {
        {Mode::NormalFirmware, 0}, {Mode::NoFirmware, 0}, {Mode::Reset, 1}, {Mode::BootLoader, 1},
        {Mode::NetModuleUpdate, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(model_.Open(1, c.mode), c.verdict) << static_cast<int>(c.mode);

    // The link-open fault refuses exactly one open and is then used up.
    AddFault("link-open");
    EXPECT_EQ(model_.Open(2, Mode::NormalFirmware), 2) << "refused by the fault";
    EXPECT_EQ(model_.Open(3, Mode::NormalFirmware), 0) << "once";

    ASSERT_EQ(model_.Open(4, Mode::NoFirmware), 0);
    const Bytes req = LinkRequest(CommandFrame("RUINF:"));
    model_.Receive(4, req.data(), req.size(), kT0, Mode::NoFirmware, values_);
    // In NoFirmware the request is taken but no reply is scheduled. Deadline stays kNever, and
    // even an hour later nothing is due.
    EXPECT_EQ(model_.Deadline(), kNever);
    EXPECT_FALSE(model_.TakeDue(kT0 + std::chrono::hours(1))) << "nothing runs to answer";
}

// Requests, whole or in pieces, and their answers; what cannot be read is a receive failure.
TEST_F(CommandLinkModelTest, AnswersRequests) {
    const struct {
        const char* what;
        Bytes request;
        std::int32_t r;  // > 0: an answer; -1 a receive failure
        std::map<std::string, std::string> items;
        bool toNet;
    } cases[] = {
        {"RUINF", LinkRequest(CommandFrame("RUINF:")), 1, {{"STATUS", "0-0"}, {"FWV", "1.30"}, {"NETV", "2.00"}}, false},
        {"EBSTS", LinkRequest(CommandFrame("EBSTS:")), 1, {{"STATUS", "0-0"}, {"AC", "1"}}, false},
        {"ICHIP MODE=1", LinkRequest(CommandFrame(kIchip1)), 1, {{"STATUS", "0-0"}}, true},
        {"ICHIP MODE=2", LinkRequest(CommandFrame(kIchip2)), 1, {{"STATUS", "0-1"}}, false},
        {"unknown command", LinkRequest(CommandFrame("WHAT:")), 1, {{"STATUS", "1-1"}}, false},
        {"bad sum", LinkRequest(Bytes{'T', '2', 6, 0, 'R', 'U', 'I', 'N', 'F', ':', 0xBF, 0x01}), -1, {}, false},
        {"not T2", LinkRequest(Bytes{'X', 'Y', 1, 2, 3}), -1, {}, false},
        {"no colon", LinkRequest(CommandFrame("RUINF")), -1, {}, false},
        {"too long", {0x01, 0x10, 0x00, 0x00}, -1, {}, false},
    };
    for (const auto& c : cases) {
        // Each case runs twice, once whole and once one byte per Receive, so split requests must
        // reassemble into the same reply.
        for (std::size_t chunk : {std::size_t{4096}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.what) + (chunk == 1 ? ", a byte at a time" : ""));
            const auto reply = Exchange(c.request, chunk);
            ASSERT_TRUE(reply);
            const Answer a(reply->bytes);
            // A receive failure consists only of the four bytes of r = -1, with no answer behind
            // it.
            if (c.r < 0) {
                EXPECT_EQ(a.r, c.r);
                EXPECT_EQ(reply->bytes.size(), 4u);
            } else {
                EXPECT_GT(a.r, 0);
                EXPECT_TRUE(a.sumOk);
                EXPECT_EQ(a.items, c.items);
            }
            // Only the MODE=1 ICHIP answer is routed to the net module.
            EXPECT_EQ(reply->toNetModule, c.toNet);
        }
    }
}

// Link faults shape the answer of the command they name, and wait for it.
TEST_F(CommandLinkModelTest, FaultsShapeTheAnswer) {
    const struct {
        const char* fault;
        std::string command;
        bool answered;
        int delayMs;
        std::int32_t r;        // 1: an answer, -1 a receive failure
        const char* key;       // item to check
        const char* value;
        bool toNet;
    } cases[] = {
        {"link-slow=300:cmd=RUINF", "RUINF:", true, 300, 1, "FWV", "1.30", false},
        {"link-slow=300:cmd=RUINF", "EBSTS:", true, 0, 1, "AC", "1", false},
        {"link-recv:cmd=EBSTS", "EBSTS:", true, 0, -1, "", "", false},
        {"link-silent", "RUINF:", false, 0, 0, "", "", false},
        {"link-status=0-1:cmd=ICHIP", kIchip1, true, 0, 1, "STATUS", "0-1", false},
        {"link-status=2-0", kIchip1, true, 0, 1, "STATUS", "2-0", true},
        {"link-missing=STATUS", kIchip1, true, 0, 1, "STATUS", "<none>", false},
        {"link-missing=FWV", "RUINF:", true, 0, 1, "FWV", "<none>", false},
        {"link-missing=AC", "RUINF:", true, 0, 1, "NETV", "2.00", false},  // waits for the EBSTS answer
        {"link-ac=2", "EBSTS:", true, 0, 1, "AC", "2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " on " + c.command.substr(0, 6));
        // Faults are cleared for each case so that specs from earlier rows do not stack.
        faults_.clear();
        AddFault(c.fault);
        const Bytes req = LinkRequest(CommandFrame(c.command));
        // For delayed cases, nothing is due 1 ms before the delay, and Deadline names the exact
        // due time. The reply then outlives Exchange's Close and is collected by TakeDue at that
        // time.
        if (c.delayMs > 0) {
            EXPECT_FALSE(Exchange(req, 4096, kT0 + milliseconds(c.delayMs - 1)));
            EXPECT_EQ(model_.Deadline(), kT0 + milliseconds(c.delayMs));
        }
        const auto reply = c.delayMs > 0 ? model_.TakeDue(kT0 + milliseconds(c.delayMs)) : Exchange(req);
        ASSERT_EQ(reply.has_value(), c.answered);
        // Once the reply is taken, or when the link stays silent, nothing else is pending.
        EXPECT_EQ(model_.Deadline(), kNever);
        if (!reply) continue;
        const Answer a(reply->bytes);
        // Any positive r counts as an answer, so r is folded to 1 before comparing.
        EXPECT_EQ(a.r > 0 ? 1 : a.r, c.r);
        // An empty key means the row checks only r and the routing.
        if (*c.key) {
            EXPECT_EQ(a.Item(c.key), c.value);
        }
        EXPECT_EQ(reply->toNetModule, c.toNet);
    }
}

}  // namespace
