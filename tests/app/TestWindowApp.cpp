// A real X client for the analytics tests: one ordinary top-level window per
// title given on the command line, until it is terminated. Qt's X11 platform
// publishes the process id on each window (_NET_WM_PID), as desktop programs do.
#include <QApplication>
#include <QWidget>

#include <list>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::list<QWidget> windows;
    for (int i = 1; i < argc; ++i) {
        QWidget& window = windows.emplace_back();
        window.setWindowTitle(QString::fromUtf8(argv[i]));
        window.resize(240, 120);
        window.move(40 * i, 40 * i);
        window.show();
    }
    return app.exec();
}
