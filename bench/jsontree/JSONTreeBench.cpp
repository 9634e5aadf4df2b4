// Parse and print back a settings file shaped like a long-used .claude.json (about 20 MB: many projects, each
// with a prompt history, tool lists and cost figures), and read the status of one agent entry in it, against
// nlohmann's ordered_json, RapidJSON and simdjson in the same run.
#include "settings/AgentSettingsFile.h"
#include "settings/JSONTree.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <simdjson.h>

#include <QFile>
#include <QTemporaryDir>

#include <string>

namespace {

// Measures parsing, parsing with printing, and one settings lookup over a single generated JSON
// text. The text is built on the first call and kept for the process, so the benchmarks share the
// same bytes and fetch them before their timed loops, leaving the building out of the figures. The
// parsing benchmarks also report bytes handled, which makes their throughput comparable. The
// lookup benchmark writes the text to a temporary file first and depends on the entry placed at
// its end.
const QByteArray& claudeShapedFile()
{
    static const QByteArray file = [] {
        QByteArray out = "{\n  \"numStartups\": 1042,\n  \"installMethod\": \"native\",\n  \"autoUpdates\": false,\n"
                         "  \"tipsHistory\": {\n    \"new-user-warmup\": 7,\n    \"memory-command\": 12\n  },\n"
                         "  \"projects\": {\n";
        int project = 0;
        // Checked before each project, so the text ends a little above 20 million bytes rather
        // than exactly there.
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
            // The cost has 17 significant digits, as many as a double can need to survive being
            // read and printed. Adding the project number to 100000000000 keeps the last group of
            // the session id at twelve digits: project 5 gives 100000000005.
            out += "\n      ],\n      \"mcpContextUris\": [],\n      \"mcpServers\": {},\n"
                   "      \"hasTrustDialogAccepted\": true,\n      \"lastCost\": 0.41720350000000004,\n"
                   "      \"lastDuration\": 1864203,\n      \"lastTotalInputTokens\": 18604,\n"
                   "      \"lastSessionId\": \"3f1b7c9e-1f4a-4c55-9a8e-" + QByteArray::number(100000000000LL + project) + "\"\n    }";
            ++project;
        }
        // The entry that JSONTreeEntryStatus looks up stands after all the projects. Its type and
        // command have to agree with what that benchmark asks for.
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
        // The tree is also destroyed inside the loop, so freeing it is part of the time, as it is
        // for nlohmann below.
        auto tree = JSONTree::parse(file);
        benchmark::DoNotOptimize(tree);
    }
    // The total over all iterations, from which the library works out a rate: 100 iterations make
    // about 2 GB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

void NlohmannParse(benchmark::State& state)
{
    const QByteArray& file = claudeShapedFile();
    for (auto _ : state) {
        // ordered_json keeps keys in the order of the file, where the default json type would sort
        // them.
        auto tree = nlohmann::ordered_json::parse(file.constData(), file.constData() + file.size());
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

void JSONTreeParseAndPrint(benchmark::State& state)
{
    const QByteArray& file = claudeShapedFile();
    for (auto _ : state) {
        // Finding the indent is timed too, as it is part of writing a file back in its own style.
        // Both dereferences rest on the generated text being valid and indented.
        QByteArray printed = JSONTree::parse(file)->render(*JSONTree::indentUnit(file));
        benchmark::DoNotOptimize(printed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

void NlohmannParseAndPrint(benchmark::State& state)
{
    const QByteArray& file = claudeShapedFile();
    for (auto _ : state) {
        // Two spaces, the indent of the generated file.
        std::string printed = nlohmann::ordered_json::parse(file.constData(), file.constData() + file.size()).dump(2);
        benchmark::DoNotOptimize(printed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

void RapidJSONParse(benchmark::State& state)
{
    const QByteArray& file = claudeShapedFile();
    for (auto _ : state) {
        // A new document each time, so no iteration profits from memory the one before had
        // allocated.
        rapidjson::Document document;
        document.Parse(file.constData(), static_cast<size_t>(file.size()));
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

void RapidJSONParseAndPrint(benchmark::State& state)
{
    const QByteArray& file = claudeShapedFile();
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(file.constData(), static_cast<size_t>(file.size()));
        rapidjson::StringBuffer printed;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(printed);
        // PrettyWriter indents by four spaces by default; two keeps the output the same shape as
        // that of the others.
        writer.SetIndent(' ', 2);
        document.Accept(writer);
        benchmark::DoNotOptimize(printed.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

void SimdjsonParse(benchmark::State& state)
{
    const QByteArray& file = claudeShapedFile();
    // simdjson reads past the end of its input and needs spare bytes there. The padded copy is
    // made once, outside the timed loop.
    const simdjson::padded_string padded(file.constData(), static_cast<size_t>(file.size()));
    // Reused across iterations, so its buffers are allocated once, unlike RapidJSON's. The root
    // points into the parser and holds only until the next parse.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        simdjson::dom::element root;
        if (parser.parse(padded).get(root) != simdjson::SUCCESS)
            state.SkipWithError("simdjson refused the file");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}

// What the Settings window asks of each agent's file: is the entry there, and is it current.
void JSONTreeEntryStatus(benchmark::State& state)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral(".claude.json"));
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(claudeShapedFile()) != claudeShapedFile().size())
        state.SkipWithError("cannot write the file");
    // Flushes what QFile still buffers, so that the whole text is on disk before the file is read
    // by its path.
    out.close();
    const AgentSettingsFile file(path, QStringLiteral("mcpServers"), AgentSettingsFile::Style::stdio);
    // The same text as the command in the generated entry. Change both together, since the loop
    // takes any status but current as an error.
    const QString command = QStringLiteral("/opt/Orvane.app/Contents/MacOS/orvane-mcp");
    for (auto _ : state) {
        const CodingAgentEntry status = file.entryStatus(QStringLiteral("orvane"), command, {});
        if (status != CodingAgentEntry::current)
            state.SkipWithError("the entry is not current");
        benchmark::DoNotOptimize(status);
    }
}

} // namespace

// A pass over 20 MB is long enough to read best in milliseconds. The function's name becomes the
// benchmark's name, which is what a filter on the command line matches.
BENCHMARK(JSONTreeParse)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(JSONTreeParseAndPrint)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParseAndPrint)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJSONParse)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidJSONParseAndPrint)->Unit(benchmark::kMillisecond);
BENCHMARK(SimdjsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(JSONTreeEntryStatus)->Unit(benchmark::kMillisecond);
// Supplies the main function, which reads the library's command-line flags and runs the benchmarks
// registered above.
BENCHMARK_MAIN();
