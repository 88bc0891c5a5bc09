// Runs the fuzz harness without libFuzzer over the files named on the command line: each file
// once as raw bytes and, for hex text files, once per telegram line.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool hexLine(const std::string& line, std::vector<std::uint8_t>& out) {
    out.clear();
    std::string digits;
    for (char c : line) {
        if (c == ' ' || c == '\r' || c == '\t') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        digits.push_back(c);
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int inputs = 0;
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cerr << argv[i] << ": cannot read file\n";
            return 1;
        }
        const std::string content((std::istreambuf_iterator<char>(in)), {});
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(content.data()),
                               content.size());
        ++inputs;
        std::size_t start = 0;
        std::vector<std::uint8_t> bytes;
        while (start < content.size()) {
            std::size_t end = content.find('\n', start);
            if (end == std::string::npos) {
                end = content.size();
            }
            if (hexLine(content.substr(start, end - start), bytes)) {
                LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
                // Every prefix and a flipped byte per position reach the early-end paths.
                for (std::size_t n = 0; n <= bytes.size(); ++n) {
                    LLVMFuzzerTestOneInput(bytes.data(), n);
                }
                for (std::size_t k = 0; k < bytes.size(); ++k) {
                    std::vector<std::uint8_t> flipped = bytes;
                    flipped[k] ^= 0xA5;
                    LLVMFuzzerTestOneInput(flipped.data(), flipped.size());
                }
                ++inputs;
            }
            start = end + 1;
        }
    }
    std::cout << "ran " << inputs << " inputs\n";
    return 0;
}
