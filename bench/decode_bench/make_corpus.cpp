// Writes the benchmark corpus (one hex text file per sample telegram) into a folder, or with
// --check compares that folder with what it would write.
#include "SampleMeters.h"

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
    for (const auto& t : mbus::test::sampleCorpus()) {
        const std::string text = "# " + t.name + "\n" + mbus::test::toHex(t.frame) + "\n";
        const std::string path = dir + "/" + t.name + ".hex";
        if (check) {
            std::ifstream in(path);
            std::stringstream have;
            have << in.rdbuf();
            if (!in || have.str() != text) {
                std::cerr << path << ": differs from the generated corpus\n";
                status = 1;
            }
            continue;
        }
        std::ofstream out(path);
        out << text;
        if (!out.flush()) {
            std::cerr << path << ": cannot write\n";
            status = 1;
        }
    }
    return status;
}
