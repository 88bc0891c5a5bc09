// Writes the benchmark corpora (one hex text file per telegram) into a folder: the short sample
// telegrams of tests/mbus into DIR, the real-sized meter answers into DIR/meters. With --check
// compares the folder with what it would write.
#include "MeterCorpus.h"
#include "SampleMeters.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    const bool check = argc == 3 && std::string(argv[1]) == "--check";
    if (argc != 2 && !check) {
        std::cerr << "usage: make-decode-corpus [--check] DIR\n";
        return 2;
    }
    const std::string dir = argv[argc - 1];
    int status = 0;
    auto put = [&](const std::string& folder, const mbus::test::SampleTelegram& t) {
        const std::string text = "# " + t.name + "\n" + mbus::test::toHex(t.frame) + "\n";
        const std::string path = folder + "/" + t.name + ".hex";
        if (check) {
            std::ifstream in(path);
            std::stringstream have;
            have << in.rdbuf();
            if (!in || have.str() != text) {
                std::cerr << path << ": differs from the generated corpus\n";
                status = 1;
            }
            return;
        }
        std::ofstream out(path);
        out << text;
        if (!out.flush()) {
            std::cerr << path << ": cannot write\n";
            status = 1;
        }
    };
    for (const auto& t : mbus::test::sampleCorpus()) {
        put(dir, t);
    }
    const std::string meters = dir + "/meters";
    if (!check) {
        std::error_code ec;
        std::filesystem::create_directories(meters, ec);
        if (ec) {
            std::cerr << meters << ": " << ec.message() << "\n";
            return 1;
        }
    }
    for (const auto& t : mbus::test::meterCorpus()) {
        put(meters, t);
    }
    return status;
}
