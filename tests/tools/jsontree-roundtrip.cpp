// jsontree-roundtrip FILE: parses FILE with the settings-file JSON tree and prints it back in the layout an edit
// would write (the file's own indentation unit, its final line break). Exit 0 with the printed tree, or 1 with
// the reason on standard error, so conformance suites can be run against the real parser.
#include "settings/JSONTree.h"

#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: jsontree-roundtrip FILE\n");
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "jsontree-roundtrip: %s\n", qPrintable(file.errorString()));
        return 1;
    }
    const QByteArray bytes = file.readAll();
    const auto tree = JSONTree::parse(bytes);
    if (!tree) {
        std::fprintf(stderr, "jsontree-roundtrip: not accepted\n");
        return 1;
    }
    QByteArray out = tree->render(JSONTree::indentUnit(bytes).value_or(QStringLiteral("  ")));
    if (bytes.endsWith('\n'))
        out += '\n';
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    return 0;
}
