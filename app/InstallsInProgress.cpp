/*
 * Keeps one process-wide map from binaries folder to progress text, in which begin() claims a
 * folder, setText() updates the claim and end() releases it.
 */
#include "app/InstallsInProgress.h"

#include <QHash>

namespace {

QHash<QString, QString>& installs()
{
    static QHash<QString, QString> texts;
    return texts;
}

} // namespace

bool InstallsInProgress::begin(const QString& binaries, const QString& text)
{
    if (installs().contains(binaries))
        return false;
    installs().insert(binaries, text);
    return true;
}

void InstallsInProgress::setText(const QString& binaries, const QString& text)
{
    // operator[] inserts a missing key, so without this test a late progress text would mark a
    // finished folder as busy again.
    if (installs().contains(binaries))
        installs()[binaries] = text;
}

void InstallsInProgress::end(const QString& binaries)
{
    installs().remove(binaries);
}

std::optional<QString> InstallsInProgress::text(const QString& binaries)
{
    const auto it = installs().constFind(binaries);
    if (it == installs().constEnd())
        return std::nullopt;
    return *it;
}
