// Writes the golden decoding lines of GoldenDump.h to the file given.
#include "GoldenDump.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: write-decode-golden FILE\n";
        return 2;
    }
    std::ofstream out(argv[1]);
    for (const mbus::test::GoldenCase& c : mbus::test::goldenCases()) {
        out << mbus::test::goldenLine(c) << "\n";
    }
    if (!out.flush()) {
        std::cerr << argv[1] << ": cannot write\n";
        return 1;
    }
    return 0;
}
