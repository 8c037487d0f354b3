// hex_mutate IN SEED: writes to stdout the Intel HEX file IN with one mutation chosen
// by SEED, and names the mutation on stderr. The soak feeds the results to the
// dry run and the update and checks that both take them alike.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Value of one hex digit in either case; any other character gives -1.
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Rewrites the record's checksum so that every byte on the line sums to 0 again.
void FixChecksum(std::string& line) {
    // Sums each digit pair after the colon up to the old checksum, then writes the two's
    // complement of the low byte: for :0100000001 the sum is 2, so the checksum becomes FE.
    if (line.size() < 3 || line[0] != ':') return;
    unsigned sum = 0;
    for (std::size_t i = 1; i + 3 < line.size(); i += 2) sum += static_cast<unsigned>(Hex(line[i]) * 16 + Hex(line[i + 1]));
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    line.replace(line.size() - 2, 2, cs);
}

// A data record: the type digits at positions 7 and 8 read 00.
bool IsData(const std::string& line) { return line.size() >= 11 && line[0] == ':' && line.substr(7, 2) == "00"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: hex_mutate IN SEED\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    if (lines.size() < 3) return 2;
    // Every choice comes from this generator, so the same IN and SEED give the same mutation with
    // the same standard library.
    std::mt19937 rng(static_cast<std::uint32_t>(std::stoul(argv[2])));
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    std::vector<std::size_t> data;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (IsData(lines[i])) data.push_back(i);
    // The one data record that the mutations on a single record change.
    std::string& d = lines[data[pick(data.size())]];
    const char* hexDigits = "0123456789ABCDEF";

    const int kind = static_cast<int>(pick(10));
    const char* names[] = {"digit flipped",       "digit flipped, checksum fixed", "line dropped",
                           "line repeated",       "file cut",                      "count too small, checksum fixed",
                           "count too large, checksum fixed", "non-hex character", "unknown record type",
                           "data beyond the flash"};
    std::string tail;
    switch (kind) {
    // Picks among positions 9 to size - 3, the data digits, never the checksum; the new digit may
    // equal the old one.
    case 0: d[9 + pick(d.size() - 11)] = hexDigits[pick(16)]; break;
    case 1:
        d[9 + pick(d.size() - 11)] = hexDigits[pick(16)];
        FixChecksum(d);
        break;
    // Any line may go, not only a data record.
    case 2: lines.erase(lines.begin() + static_cast<long>(pick(lines.size()))); break;
    case 3: {
        const std::size_t i = pick(lines.size());
        lines.insert(lines.begin() + static_cast<long>(i), lines[i]);
        break;
    }
    case 5:
    case 6: {
        // The byte count moves by one and wraps to two digits, so 00 made smaller becomes FF.
        const int count = Hex(d[1]) * 16 + Hex(d[2]) + (kind == 5 ? -1 : 1);
        char c[3];
        std::snprintf(c, sizeof c, "%02X", count & 0xFF);
        d.replace(1, 2, c);
        FixChecksum(d);
        break;
    }
    case 7: d[9 + pick(d.size() - 11)] = "G:x "[pick(4)]; break;
    case 8:
        d.replace(7, 2, "06");
        FixChecksum(d);
        break;
    case 9: lines.insert(lines.end() - 1, {":020000040008F2", ":0100000001FE"}); break;
    default: break;
    }
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    // Cuts the finished text at a random length below its full size, possibly inside a record.
    if (kind == 4) out.resize(pick(out.size()));
    std::cout << out;
    // The name goes to stderr so that stdout holds only the file.
    std::cerr << names[kind] << "\n";
    return 0;
}
