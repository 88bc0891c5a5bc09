// mbus-decode: decodes M-Bus answers given as hex text, one telegram per line.
//   mbus-decode [--json] [FILE...]     (no FILE: standard input)
// Exit status 2 when a line was not hex or a file could not be read, else 0.
#include "DecodeText.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using mbus::MbusDecode;
using namespace decodetext;

// Pairs of hex digits; blanks may separate pairs, never split one.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view line) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        if (i + 1 >= line.size()) {
            return std::nullopt;
        }
        const int hi = nibble(line[i]);
        const int lo = nibble(line[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    return bytes;
}

struct Run {
    bool json = false;
    bool failed = false;
    int telegrams = 0;
};

void processStream(std::istream& in, const std::string& name, Run& run) {
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        const auto bytes = parseHex(line);
        if (!bytes) {
            run.failed = true;
            std::cerr << name << ":" << lineNo << ": not hex\n";
            if (run.json) {
                std::cout << "{\"line\": " << lineNo << ", \"error\": \"not hex\"}\n";
            }
            continue;
        }
        MbusDecode d;
        const Outcome o = decode(d, bytes->data(), bytes->size());
        ++run.telegrams;
        std::cout << (run.json ? jsonLine(d, o) + "\n" : listing(d, o, run.telegrams));
    }
}

} // namespace

int main(int argc, char** argv) {
    Run run;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--json") {
            run.json = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << "usage: mbus-decode [--json] [FILE...]\n"
                         "Decodes M-Bus answers written as hex, one telegram per line.\n";
            return 0;
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        processStream(std::cin, "<stdin>", run);
    }
    for (const std::string& f : files) {
        std::ifstream in(f);
        if (!in) {
            std::cerr << f << ": cannot read file\n";
            run.failed = true;
            continue;
        }
        processStream(in, f, run);
        if (in.bad()) {
            std::cerr << f << ": read error\n";
            run.failed = true;
        }
    }
    return run.failed ? 2 : 0;
}
