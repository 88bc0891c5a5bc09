// Decoding speed over the corpora in bench/data: the short sample telegrams ("samples") and the
// real-sized meter answers of bench/data/meters ("meters"); also counts heap allocations made
// while decoding (expected: none).
#include "HeapCount.h"
#include "MbusDecode.h"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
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

std::vector<Telegram> loadCorpus(const std::string& dir) {
    std::vector<Telegram> out;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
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
                t.bytes.push_back(
                    static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
                ++i;
            }
            out.push_back(std::move(t));
        }
    }
    return out;
}

void BM_Decode(benchmark::State& state, const std::string& dir, std::size_t least) {
    const std::vector<Telegram> corpus = loadCorpus(dir);
    if (corpus.size() < least) {
        state.SkipWithError((dir + " holds fewer telegrams than expected").c_str());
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
            benchmark::DoNotOptimize(
                decoder.ReturnSpecifiedValue(decoder.DecodeMediumUnit(decoder.medium)));
        }
    }
    const long during = heapAllocations() - before;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["telegrams"] = static_cast<double>(corpus.size());
    state.counters["mean_bytes"] = static_cast<double>(bytes) / static_cast<double>(corpus.size());
    state.counters["allocations"] = static_cast<double>(during);
}
BENCHMARK_CAPTURE(BM_Decode, samples, std::string(HEATBENCH_BENCH_DATA), 20);
BENCHMARK_CAPTURE(BM_Decode, meters, std::string(HEATBENCH_BENCH_DATA "/meters"), 40);

} // namespace

BENCHMARK_MAIN();
