// Cost of a full load and bind of every slot against the simulated SDK, and the
// rate of result-to-message conversions.
//   QXP_BUILD_DIR=<build> build/bench/sdk_bench
#include "QXPSDK.h"

#include <QXL/QXLLog.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

std::string simulatorDir() {
    const char* build = std::getenv("QXP_BUILD_DIR");
    return std::string(build ? build : "build") + "/sdk";
}

// Quiet logs: the binding logs every function the simulator lacks.
struct QuietLog {
    QuietLog() : m_level(QXL::debugLevel()) { QXL::setDebugLevel(0); }
    ~QuietLog() { QXL::setDebugLevel(m_level); }
    int m_level;
};

// One iteration: find the library, load it, bind all slots, start the API, and
// stop it again.
void BM_LoadAndBindAllSlots(benchmark::State& state) {
    QuietLog quiet;
    QXP::SDK.setSearchDirectory(simulatorDir());
    for (auto _ : state) {
        if (QXP::SDK.init() != 0) {
            state.SkipWithError("the simulated SDK did not start");
            QXP::SDK.deinit();
            break;
        }
        QXP::SDK.deinit();
    }
}
BENCHMARK(BM_LoadAndBindAllSlots)->Unit(benchmark::kMicrosecond);

void BM_TvlResultToString(benchmark::State& state) {
    QuietLog quiet;
    QXP::SDK.setSearchDirectory(simulatorDir());
    if (QXP::SDK.init() != 0) {
        state.SkipWithError("the simulated SDK did not start");
        QXP::SDK.deinit();
        return;
    }
    const TVL_RESULT results[] = {TVL_ERR_INVALID_ARG, TVL_ERR_TIMEOUT, TVL_ERR_VM_WRONG_STATE,
                                  TVL_ERR_HDD_IMAGE_NOT_FOUND};
    size_t i = 0;
    for (auto _ : state) {
        std::string text = QXP::tvlResultToString(results[i++ % 4]);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
    QXP::SDK.deinit();
}
BENCHMARK(BM_TvlResultToString);

}  // namespace

BENCHMARK_MAIN();
