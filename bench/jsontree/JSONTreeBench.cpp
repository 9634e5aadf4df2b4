// Parse and print back a settings file shaped like a long-used .claude.json (about 20 MB: many projects, each
// with a prompt history, tool lists and cost figures), against nlohmann's ordered_json in the same run.
#include "settings/JSONTree.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

const QByteArray& claudeShapedFile()
{
    static const QByteArray file = [] {
        QByteArray out = "{\n  \"numStartups\": 1042,\n  \"installMethod\": \"native\",\n  \"autoUpdates\": false,\n"
                         "  \"tipsHistory\": {\n    \"new-user-warmup\": 7,\n    \"memory-command\": 12\n  },\n"
                         "  \"projects\": {\n";
        int project = 0;
        while (out.size() < 20 * 1000 * 1000) {
            if (project > 0)
                out += ",\n";
            out += "    \"/home/dev/src/project-" + QByteArray::number(project) + "\": {\n"
                   "      \"allowedTools\": [\n        \"Bash(git status)\",\n        \"Read\"\n      ],\n"
                   "      \"history\": [\n";
            for (int entry = 0; entry < 40; ++entry) {
                if (entry > 0)
                    out += ",\n";
                out += "        {\n          \"display\": \"fix the failing test in src/m\\u00f3dulo_" + QByteArray::number(entry)
                       + ".cpp and explain \\\"why\\\" it broke\\n\",\n          \"pastedContents\": {}\n        }";
            }
            out += "\n      ],\n      \"mcpContextUris\": [],\n      \"mcpServers\": {},\n"
                   "      \"hasTrustDialogAccepted\": true,\n      \"lastCost\": 0.41720350000000004,\n"
                   "      \"lastDuration\": 1864203,\n      \"lastTotalInputTokens\": 18604,\n"
                   "      \"lastSessionId\": \"3f1b7c9e-1f4a-4c55-9a8e-" + QByteArray::number(100000000000LL + project) + "\"\n    }";
            ++project;
        }
        out += "\n  },\n  \"mcpServers\": {\n    \"orvane\": {\n      \"type\": \"stdio\",\n"
               "      \"command\": \"/opt/Orvane.app/Contents/MacOS/orvane-mcp\",\n      \"args\": [],\n"
               "      \"env\": {}\n    }\n  }\n}\n";
        return out;
    }();
    return file;
}

void JSONTreeParse(benchmark::State& state)
{
    const QByteArray& file = claudeShapedFile();
    for (auto _ : state) {
        auto tree = JSONTree::parse(file);
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

void NlohmannParse(benchmark::State& state)
{
    const QByteArray& file = claudeShapedFile();
    for (auto _ : state) {
        auto tree = nlohmann::ordered_json::parse(file.constData(), file.constData() + file.size());
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

void JSONTreeParseAndPrint(benchmark::State& state)
{
    const QByteArray& file = claudeShapedFile();
    for (auto _ : state) {
        QByteArray printed = JSONTree::parse(file)->render(*JSONTree::indentUnit(file));
        benchmark::DoNotOptimize(printed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

void NlohmannParseAndPrint(benchmark::State& state)
{
    const QByteArray& file = claudeShapedFile();
    for (auto _ : state) {
        std::string printed = nlohmann::ordered_json::parse(file.constData(), file.constData() + file.size()).dump(2);
        benchmark::DoNotOptimize(printed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

} // namespace

BENCHMARK(JSONTreeParse)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(JSONTreeParseAndPrint)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParseAndPrint)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
