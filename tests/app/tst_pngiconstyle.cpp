// The style's menu bar arrows: Qt's own pictures, read without loading an image format plugin.
#include "PngIconStyle.h"

#include <QFile>
#include <QMainWindow>
#include <QMenuBar>
#include <QStyleFactory>
#include <QStyleOption>
#include <QtTest>
#include <memory>

namespace {

bool imagePluginLoaded() {
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/imageformats/");
}

} // namespace

class PngIconStyleTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QApplication::setStyle(new PngIconStyle(QStringLiteral("Fusion"))); }
    // First: the reference style of the next test loads the plugins.
    void windowWithMenuBarLoadsNoImagePlugin();
    void arrowsAreTheStylesOwn_data();
    void arrowsAreTheStylesOwn();
};

void PngIconStyleTest::windowWithMenuBarLoadsNoImagePlugin() {
    QVERIFY(!imagePluginLoaded());
    QMainWindow window;
    window.menuBar()->addMenu(QStringLiteral("File"))->addAction(QStringLiteral("Exit"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.grab();
    QVERIFY2(!imagePluginLoaded(), "an image format plugin was loaded for the menu bar");
}

void PngIconStyleTest::arrowsAreTheStylesOwn_data() {
    QTest::addColumn<int>("pixmap");
    QTest::addColumn<bool>("rightToLeft");
    QTest::newRow("horizontal") << int(QStyle::SP_ToolBarHorizontalExtensionButton) << false;
    QTest::newRow("horizontal, right to left") << int(QStyle::SP_ToolBarHorizontalExtensionButton) << true;
    QTest::newRow("vertical") << int(QStyle::SP_ToolBarVerticalExtensionButton) << false;
}

void PngIconStyleTest::arrowsAreTheStylesOwn() {
    QFETCH(int, pixmap);
    QFETCH(bool, rightToLeft);
    const auto sp = static_cast<QStyle::StandardPixmap>(pixmap);
    QStyleOption option;
    option.direction = rightToLeft ? Qt::RightToLeft : Qt::LeftToRight;
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    const QIcon theirs = fusion->standardIcon(sp, &option);
    const QIcon ours = QApplication::style()->standardIcon(sp, &option);
    QVERIFY(!theirs.availableSizes().isEmpty());
    QCOMPARE(ours.availableSizes(), theirs.availableSizes());
    for (const QSize size : theirs.availableSizes()) {
        QCOMPARE(ours.pixmap(size).toImage(), theirs.pixmap(size).toImage());
    }
}

QTEST_MAIN(PngIconStyleTest)
#include "tst_pngiconstyle.moc"
