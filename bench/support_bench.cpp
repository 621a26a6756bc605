// Key-value file reader and setter on a large file, and the string list.
//
// The setter's figures are compared with `sed -i` doing the same replacement on
// the same file; its peak memory is measured in a child per file size, so it
// shows whether the setter streams (peak independent of the file size).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "klibc.h"

namespace {

const std::string kDir = [] {
    char szTemplate[] = "/tmp/support_bench.XXXXXX";
    return std::string(mkdtemp(szTemplate));
}();

// A key-value file of `lines` lines; the key the benchmarks look for is the last one.
std::string MakeConfig(int lines) {
    const std::string path = kDir + "/config." + std::to_string(lines);
    FILE *out = fopen(path.c_str(), "w");
    for (int i = 0; i < lines - 1; ++i) fprintf(out, "key_%06d=\"value number %d\"\n", i, i);
    fprintf(out, "target=\"old\"\n");
    fclose(out);
    return path;
}

void BM_GetKeyValue(benchmark::State &state) {
    const std::string path = MakeConfig(static_cast<int>(state.range(0)));
    char szValue[64];
    for (auto _ : state) {
        if (KLIBCFileGetKeyValue(path.c_str(), "target", szValue, sizeof(szValue), 0) <= 0) state.SkipWithError("get");
    }
}
BENCHMARK(BM_GetKeyValue)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SetKeyValue(benchmark::State &state) {
    const std::string path = MakeConfig(static_cast<int>(state.range(0)));
    int round = 0;
    for (auto _ : state) {
        const std::string value = (round++ % 2) ? "old" : "new";
        if (KLIBCFileSetKeyValue(path.c_str(), "target", value.c_str(), "%s=\"%s\"\n") < 0) state.SkipWithError("set");
    }
}
BENCHMARK(BM_SetKeyValue)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same replacement by sed, for comparison (one process start included, as a caller pays it).
void BM_SedInPlace(benchmark::State &state) {
    const std::string path = MakeConfig(static_cast<int>(state.range(0)));
    int round = 0;
    for (auto _ : state) {
        const std::string command = (round++ % 2) ? "sed -i 's/^target=.*/target=\"old\"/' " + path
                                                  : "sed -i 's/^target=.*/target=\"new\"/' " + path;
        if (system(command.c_str()) != 0) state.SkipWithError("sed");
    }
}
BENCHMARK(BM_SedInPlace)->Arg(100000)->Unit(benchmark::kMillisecond);

// Peak resident memory (KiB) of a fresh child that sets one key in a file of the given size.
void BM_SetKeyValuePeakMemory(benchmark::State &state) {
    const std::string path = MakeConfig(static_cast<int>(state.range(0)));
    long peakKiB = 0;
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) _exit(KLIBCFileSetKeyValue(path.c_str(), "target", "new", "%s=\"%s\"\n") < 0 ? 1 : 0);
        int status = 0;
        struct rusage usage {};
        wait4(pid, &status, 0, &usage);
        peakKiB = usage.ru_maxrss;
    }
    state.counters["peak_KiB"] = static_cast<double>(peakKiB);
}
BENCHMARK(BM_SetKeyValuePeakMemory)->Arg(1000)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SzListPush(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SzList *pList = KLIBCSzListAlloc(1024);
        char szItem[32];
        for (int i = 0; i < count; ++i) {
            snprintf(szItem, sizeof(szItem), "item-%d", i);
            if (KLIBCSzListPush(&pList, szItem) < 0) state.SkipWithError("push");
        }
        KLIBCSzListFree(pList);
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SzListPush)->Arg(1000)->Arg(100000);

void BM_SzListFind(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    SzList *pList = KLIBCSzListAlloc(1024);
    char szItem[32];
    for (int i = 0; i < count; ++i) {
        snprintf(szItem, sizeof(szItem), "item-%d", i);
        KLIBCSzListPush(&pList, szItem);
    }
    snprintf(szItem, sizeof(szItem), "item-%d", count - 1);
    for (auto _ : state) benchmark::DoNotOptimize(KLIBCSzListFind(pList, szItem));
    KLIBCSzListFree(pList);
}
BENCHMARK(BM_SzListFind)->Arg(1000)->Arg(100000);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::string cleanup = "rm -rf " + kDir;
    return system(cleanup.c_str()) == 0 ? 0 : 1;
}
