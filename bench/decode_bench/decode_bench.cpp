// Decoding speed over the corpus in bench/data; also counts heap allocations made while
// decoding (expected: none).
#include "HeapCount.h"
#include "MbusDecode.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

namespace {

struct Telegram {
    std::vector<std::uint8_t> bytes;
};

std::vector<Telegram> loadCorpus() {
    std::vector<Telegram> out;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(HEATBENCH_BENCH_DATA)) {
        if (e.path().extension() == ".hex") {
            files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            Telegram t;
            for (std::size_t i = 0; i + 1 < line.size(); ++i) {
                if (line[i] == ' ') {
                    continue;
                }
                t.bytes.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
                ++i;
            }
            out.push_back(std::move(t));
        }
    }
    return out;
}

void BM_DecodeCorpus(benchmark::State& state) {
    const std::vector<Telegram> corpus = loadCorpus();
    if (corpus.size() < 20) {
        state.SkipWithError("bench/data holds fewer than 20 telegrams");
        return;
    }
    std::size_t bytes = 0;
    for (const Telegram& t : corpus) {
        bytes += t.bytes.size();
    }
    mbus::MbusDecode decoder;
    const long before = heapAllocations();
    for (auto _ : state) {
        for (const Telegram& t : corpus) {
            decoder.LoadTelegram(t.bytes.data(), t.bytes.size());
            benchmark::DoNotOptimize(decoder.Decode_wiredMbus());
            benchmark::DoNotOptimize(decoder.ReturnSpecifiedValue(decoder.DecodeMediumUnit(decoder.medium)));
        }
    }
    const long during = heapAllocations() - before;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["telegrams"] = static_cast<double>(corpus.size());
    state.counters["allocations"] = static_cast<double>(during);
}
BENCHMARK(BM_DecodeCorpus);

} // namespace


BENCHMARK_MAIN();
