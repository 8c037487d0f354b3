// The normal firmware's side of the command link: per connection, the open byte, then
// one request (LE32 length and a command frame) and one answer (LE32 signed length
// and the answer frame), as simulator/README.md lays them out. Exchanges are named
// by an id that the caller gives each connection.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "simulator/Faults.h"
#include "simulator/ModelTypes.h"
#include "simulator/Simulator.h"
#include "simulator/Transcript.h"

namespace nimbra::sim {

class CommandLinkModel {
public:
    CommandLinkModel(FaultList& faults, Transcript& transcript);

    // What the firmware reports.
    struct Values {
        std::string fw, net, ac;
    };
    struct Reply {
        int id = 0;
        Bytes bytes;               // what goes to the client, which is then closed
        bool toNetModule = false;  // an accepted ICHIP: the UART goes to the network module
    };

    // A client connects while the logger is in `mode`: 0 opens the link, anything else
    // refuses it (the caller then closes the connection).
    std::uint8_t Open(int id, Mode mode);
    void Close(int id);
    void CloseAll();
    // Bytes from client `id`, received at `now`. An answer is ready at once or, with
    // the fault link-slow, later (Deadline); a silent logger never answers.
    void Receive(int id, const std::uint8_t* p, std::size_t n, TimePoint now, Mode mode, const Values& values);

    TimePoint Deadline() const;
    // The next answer due at `now`, if any.
    std::optional<Reply> TakeDue(TimePoint now);

    static constexpr std::size_t kRequestMax = 4096;

private:
    struct Exchange {
        Bytes buf;
        bool handled = false;  // the request is in (or refused): nothing more is read
    };
    struct Pending {
        int id;
        bool announce;  // an answer of the firmware (noted when it leaves), not a bare failure
        bool recvFail;
        bool toNet;
        std::string name;
        Bytes answer;
    };

    void Request(int id, const Bytes& frame, TimePoint now, const Values& values);
    void Fail(int id, TimePoint now);

    FaultList& faults_;
    Transcript& notes_;
    std::map<int, Exchange> exchanges_;
    std::multimap<TimePoint, Pending> pending_;
};

}  // namespace nimbra::sim
