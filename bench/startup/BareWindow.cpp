// The baseline of the start-up benchmark: a bare Qt main window with a tree of 100 rows, which touches the file
// named by $ORVANE_SHOT_READY when it first paints, as the application does.
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QMainWindow>
#include <QStandardItemModel>
#include <QTreeView>

namespace {

class FirstPaint : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            QFile ready(qEnvironmentVariable("ORVANE_SHOT_READY"));
            if (ready.open(QIODevice::WriteOnly))
                ready.close();
            watched->removeEventFilter(this);
        }
        return false;
    }
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    QStandardItemModel model;
    auto* group = new QStandardItem(QStringLiteral("Services"));
    for (int i = 0; i < 100; ++i)
        group->appendRow(new QStandardItem(QStringLiteral("Server %1").arg(i)));
    model.appendRow(group);
    auto* tree = new QTreeView(&window);
    tree->setModel(&model);
    tree->expandAll();
    window.setCentralWidget(tree);
    window.resize(480, 560);
    FirstPaint firstPaint;
    window.installEventFilter(&firstPaint);
    window.show();
    return QApplication::exec();
}
